import { registerSidebar } from "../shell/registry";
import { NotesSidebar } from "./NotesSidebar";

registerSidebar("notes", NotesSidebar);
