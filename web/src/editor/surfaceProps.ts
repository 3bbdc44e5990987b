// The Markdown surface's props and its right-click menu's place: the surface
// and the hooks and parts it wires read them from here.
import type { ReactNode } from "react";
import type { RecallContext } from "./recall/passage";

export interface EditorSurfaceProps {
  ariaLabel: string;
  placeholder: string;
  documentKey: string;
  readOnly: boolean;
  value: string;
  // A relative image path taken from the document's folder: its shown and absolute paths, or none.
  resolveImagePath?: (relative: string) => { shown: string; absolute: string } | null;
  statusIndicator?: ReactNode;
  onChange: (text: string) => void;
  onCompositionChange: (composing: boolean) => void;
  onExplicitSave: () => void;
  onListInternalLinkCandidates?: (prefix: string) => Promise<string[]>;
  onOpenInternalLink?: (target: string) => void;
  onManualRecall?: (context: RecallContext) => void;
  onManualRecallUnavailable?: () => void;
}

// Where the right-click menu opens, and what it acts on; none while closed.
export type SurfaceMenu = { x: number; y: number; selected: string; canLink: boolean } | null;
