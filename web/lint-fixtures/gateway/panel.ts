import { invoke } from "./ipc/invoke";

export const listNotes = () => invoke("list_notes");
