import { invoke } from "./ipc";

export const listNotes = () => invoke("list_notes");
