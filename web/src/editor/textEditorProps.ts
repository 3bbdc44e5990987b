// The text editor screen's props, and the report of a save: the screen and the
// hooks it wires read them from here.
import type { ToastTone } from "../shell/services";
import type { EditorDocument, SaveStatus, SessionSeed } from "./document";
import type { EditorGateway } from "./gateway";

export interface PersistReport {
  draft: EditorDocument;
  previousSourceId?: string;
  sourceId: string;
}

export interface TextEditorScreenProps {
  sessionSeed: SessionSeed | null;
  // The open workspace's folder: relative image paths of a note start from the note's folder in it.
  workspaceRoot?: string;
  autosaveDelayMs?: number;
  idleDelayMs?: number;
  gateway: EditorGateway;
  onDraftChange?: (draft: EditorDocument) => void;
  onPersist?: (report: PersistReport) => Promise<void> | void;
  onRequestConceptExtraction?: (request: { sourceId: string; trigger: "explicit" | "idle" }) => void;
  onFooterStatusChange?: (status: { characterCount: number; saveStatus: SaveStatus } | null) => void;
  onPushToast: (title: string, message: string, tone: ToastTone) => void;
  onListInternalLinkCandidates?: (prefix: string) => Promise<string[]>;
  onOpenInternalLink?: (target: string) => void;
  // Hands the shell a way to save the text now (before the window closes).
  onRegisterFlush?: (flush: (() => Promise<void>) | null) => void;
  // Recall: its busy flag, and opening a recalled concept.
  onRecallRunningChange?: (running: boolean) => void;
  onOpenConcept?: (conceptId: string) => void;
  // No save starts while set (the close question of this tab is open).
  holdSaves?: boolean;
  // Hands the shell a way to wait for a save already running, starting none.
  onRegisterSettle?: (settle: (() => Promise<void>) | null) => void;
  // Reads the note's file before a save; answers false when another program
  // changed or removed it meanwhile, and the save must wait for the user.
  checkDisk?: (document: EditorDocument) => Promise<boolean>;
  // The user's pick after another program changed the note under unsaved edits.
  onResolveOutside?: (keep: "mine" | "file") => void;
  // Makes the note's file, written over without front matter, the note again;
  // `importing` while that runs.
  onImportUnreadable?: () => void;
  importing?: boolean;
}
