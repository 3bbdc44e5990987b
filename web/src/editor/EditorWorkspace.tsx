import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { AlertDialog } from "../shell/AlertDialog";
import { isInShell } from "../ipc/shell";
import { STORAGE_KEYS } from "../ipc/storage";
import { importFailure } from "../notes/frontmatterProblem";
import { importNoteFileInPlace } from "../notes/gateway";
import type { ShellPanelProps } from "../shell/services";
import { errorText, type EditorDocument } from "./document";
import { defaultGateway } from "./gateway";
import "./editor.css";
import { TabStrip } from "./TabStrip";
import * as tabs from "./tabs";
import {
  followOutsideChanges,
  getDeletingNotes,
  getModel,
  noteSaveEnded,
  noteSaveStarting,
  refreshNoteFromDisk,
  setModel,
  subscribe,
  subscribeDeletingNotes,
  takeEditorFocusRequest,
  wantEditorFocus,
} from "./tabStore";
import { TextEditorScreen } from "./TextEditorScreen";
import { keyOfInstance, useCloseQuestion } from "./useCloseQuestion";
import { useInternalLinks } from "./useInternalLinks";
import { useSaveHandles } from "./useSaveHandles";
import { useTabKeyboard } from "./useTabKeyboard";
import { useTabReports } from "./useTabReports";
import { useTabRestore } from "./useTabRestore";

// Before a save of a note: what the file holds now. Another program's edit
// or removal stops the save and the tab says so.
async function checkDisk(draft: EditorDocument): Promise<boolean> {
  if (!isInShell() || draft.sourceId === undefined) return true;
  noteSaveEnded(draft.sourceId);
  const note = await refreshNoteFromDisk(draft.sourceId);
  const state = getModel().states[tabs.noteKey(draft.sourceId)];
  const go = note !== null && state !== undefined && state.outside === undefined && state.detached !== true;
  if (go) noteSaveStarting(draft.sourceId, draft.text);
  return go;
}

// The editor tabs and the editor of the shown one.
export function EditorWorkspace({ shell, view }: ShellPanelProps) {
  const { t } = useI18n();
  const current = useSyncExternalStore(subscribe, getModel);
  const deletingNotes = useSyncExternalStore(subscribeDeletingNotes, getDeletingNotes);
  const gateway = useMemo(() => defaultGateway(), []);
  // The shell's selected folder: where Mod-T and a last closed tab put a new note.
  const folderRef = useRef(view.navigation.selectedFolderPath);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  folderRef.current = view.navigation.selectedFolderPath;
  const { setupCompleted, dataDirectory } = view.preferences;
  const storageKey = tabs.tabsStorageKey(STORAGE_KEYS.editorDocumentTabs, dataDirectory);

  const handles = useSaveHandles();
  // Notes changed by other programs reach their open tabs.
  useEffect(() => followOutsideChanges(), []);

  const commandFailed = useCallback(
    (message: string, error?: unknown) => {
      shell.onPushToast(t("toast.commandError.title"), error === undefined ? message : `${message} ${errorText(error)}`, "error");
    },
    [shell, t],
  );
  const activate = useCallback((key: string) => {
    setModel((m) => (m.order.includes(key) ? { ...m, active: key } : m));
  }, []);
  const createNote = useCallback(() => setModel((m) => tabs.createNoteTab(m, folderRef.current, "Normal")), []);

  useTabRestore(current, setupCompleted, storageKey, shell);
  const close = useCloseQuestion(shell, handles, folderRef, commandFailed);
  const { pendingClose, closeSaving, requestClose, cancelClose, discardClose, saveAndClose } = close;
  useTabKeyboard(setupCompleted, activate, requestClose, createNote);
  const { onListCandidates, onOpenLink } = useInternalLinks(shell, commandFailed);

  const activeKey = current.active;
  const activeState = current.states[activeKey];
  const instance = current.instances[activeKey] ?? 0;
  const { onDraftChange, onPersist, onFooter, onRecallRunning, onResolveOutside } = useTabReports(shell, view, instance);
  const onOpenConcept = useCallback((conceptId: string) => shell.onOpenScreen({ screenId: "wikiPage", tabId: "wiki", conceptId }), [shell]);
  const { registerFlush, registerSettle } = handles;

  // The editor of a tab a shortcut or the capture menu showed takes the focus
  // (it was drawn in this same commit, before this effect runs).
  const workspaceRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (takeEditorFocusRequest()) workspaceRef.current?.querySelector<HTMLElement>(".cm-content")?.focus();
  }, [instance]);

  // The import that makes an open note's file, written over without front
  // matter, that note again: the tab then reads the file as any outside
  // change (unsaved edits typed meanwhile wait beside the file's text), the
  // tree drops its marker, and the keys go back to the editor.
  const [importing, setImporting] = useState<string | null>(null);
  const importUnreadable = useCallback(
    async (sourceId: string) => {
      setImporting(sourceId);
      try {
        await importNoteFileInPlace(sourceId);
      } catch (error) {
        const failure = importFailure(error, t);
        shell.onPushToast(failure.title, failure.message, "error");
        return;
      } finally {
        setImporting(null);
      }
      await refreshNoteFromDisk(sourceId);
      shell.onRefreshNotesSidebar();
      workspaceRef.current?.querySelector<HTMLElement>(".cm-content")?.focus();
    },
    [shell, t],
  );

  const seed = activeState ?? null;
  const activeSourceId = activeState?.unreadable === undefined ? undefined : activeState.draft.sourceId;
  const pendingKey = pendingClose === null ? undefined : keyOfInstance(current, pendingClose);
  const pendingState = pendingKey === undefined ? undefined : current.states[pendingKey];

  return (
    <div className="editor-workspace" ref={workspaceRef}>
      <TabStrip
        model={current}
        onSelect={activate}
        onClose={(key) => void requestClose(key)}
        onMove={(dragged, target, side) => setModel((m) => tabs.moveTab(m, dragged, target, side))}
      />
      {activeState !== undefined && (
        <TextEditorScreen
          key={instance}
          sessionSeed={seed}
          gateway={gateway}
          workspaceRoot={view.workspaceRoot}
          onDraftChange={onDraftChange}
          onPersist={onPersist}
          onRequestConceptExtraction={({ sourceId, trigger }) => shell.onRequestConceptExtraction(sourceId, trigger)}
          onFooterStatusChange={onFooter}
          onPushToast={shell.onPushToast}
          onListInternalLinkCandidates={onListCandidates}
          onOpenInternalLink={(target) => void onOpenLink(target)}
          onRegisterFlush={registerFlush}
          onRegisterSettle={registerSettle}
          holdSaves={close.holdsSaves(instance) || (activeState.draft.sourceId !== undefined && deletingNotes.has(activeState.draft.sourceId))}
          checkDisk={checkDisk}
          onResolveOutside={onResolveOutside}
          onImportUnreadable={activeSourceId === undefined ? undefined : () => void importUnreadable(activeSourceId)}
          importing={activeSourceId !== undefined && importing === activeSourceId}
          onRecallRunningChange={onRecallRunning}
          onOpenConcept={onOpenConcept}
        />
      )}
      {pendingState !== undefined && pendingKey !== undefined && (
        <AlertDialog
          name="close-dirty"
          title={t("screen.textEditor.tabs.closeDirty.title")}
          message={t("screen.textEditor.tabs.closeDirty.message", { title: tabs.tabLabel(pendingState) })}
          cancelLabel={t("screen.textEditor.tabs.closeDirty.cancel")}
          secondaryLabel={t("screen.textEditor.tabs.closeDirty.discard")}
          onSecondary={() => void discardClose(pendingKey)}
          confirmLabel={t(closeSaving ? "screen.textEditor.tabs.closeDirty.saving" : "screen.textEditor.tabs.closeDirty.save")}
          busy={closeSaving}
          onConfirm={() => void saveAndClose()}
          onCancel={() => {
            if (closeSaving) return;
            wantEditorFocus(false);
            cancelClose();
          }}
        />
      )}
    </div>
  );
}

export default EditorWorkspace;
