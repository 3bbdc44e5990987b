import { registerLazyScreen, registerSidebar } from "../shell/registry";
import { DialogueSessionSidebar } from "./DialogueSessionSidebar";

registerSidebar("dialogue", DialogueSessionSidebar);
// The screen and its answer renderer load the first time a dialogue is shown.
registerLazyScreen("dialogue", () => import("./DialogueScreen"));
