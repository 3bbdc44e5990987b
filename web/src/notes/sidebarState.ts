import type { SelectionItem } from "./model";

// The transient state of the notes sidebar shared by its hooks and views.
export type MenuState = { x: number; y: number; items: SelectionItem[] } | null;
export type NameDialog = { kind: "renameFolder" | "renameNote" | "moveNote" | "moveSelection" | "duplicateNote"; items: SelectionItem[]; text: string } | null;
export type Confirm = { kind: "deleteFolder" | "deleteNote" | "deleteSelection"; items: SelectionItem[] } | null;

export interface Drag {
  items: SelectionItem[];
  x: number;
  y: number;
  target: string | null;
}
