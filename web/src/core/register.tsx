import { registerSidebar } from "../shell/registry";
import { CoreSidebar } from "./CoreSidebar";

registerSidebar("core", CoreSidebar);
