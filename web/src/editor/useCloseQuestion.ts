import { useCallback, useRef, useState, type RefObject } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { isInShell } from "../ipc/shell";
import type { ShellServices } from "../shell/services";
import { isSavable, isSchema, saveRoute } from "./document";
import { deleteNote, routeError, sendSave } from "./gateway";
import { getModel, setModel } from "./tabStore";
import * as tabs from "./tabs";
import type { SaveHandles } from "./useSaveHandles";

// The key a tab instance has now: a tab keeps its instance when its first save
// or a deletion gives it another key.
export function keyOfInstance(model: tabs.TabModel, id: number): string | undefined {
  return Object.keys(model.instances).find((key) => model.instances[key] === id);
}

// Closing a tab: a tab is asked about only when the disk lacks what it holds,
// and while the question is open the tab saves nothing, so the question and
// its answer ("Save", "Discard", "Cancel") are about what the disk holds.
export function useCloseQuestion(
  shell: ShellServices,
  handles: SaveHandles,
  folderRef: RefObject<string>,
  commandFailed: (message: string, error?: unknown) => void,
) {
  const { t } = useI18n();
  const { activeFlush, activeSettle } = handles;
  // The tab waiting in the close dialog, by instance: a save that lands while
  // the dialog is open re-keys the tab, and the dialog follows it.
  const [pendingClose, setPendingClose] = useState<number | null>(null);
  const [closeSaving, setCloseSaving] = useState(false);
  // The tab whose close is being decided, by instance: it saves nothing
  // meanwhile, so the question and its answer are about what the disk holds.
  const [closing, setClosing] = useState<number | null>(null);
  // A note the tab's own autosave created while its close was being decided:
  // "Discard" removes it again.
  const createdWhileClosing = useRef<string | null>(null);

  const closeNow = useCallback(
    (key: string) => {
      setModel((m) => tabs.closeTab(m, key, folderRef.current));
    },
    [folderRef],
  );

  // The shown tab's running save is waited for first (and no other starts).
  const requestClose = useCallback(
    async (key: string) => {
      const model = getModel();
      const state = model.states[key];
      const instance = model.instances[key];
      if (state === undefined) return;
      if (instance === undefined) {
        closeNow(key);
        return;
      }
      setClosing(instance);
      if (key === model.active) await activeSettle.current?.();
      const nowKey = keyOfInstance(getModel(), instance);
      const now = nowKey === undefined ? undefined : getModel().states[nowKey];
      if (nowKey === undefined || now === undefined) {
        setClosing(null);
        return;
      }
      const question = tabs.closeQuestion(state, now);
      if (question.ask) {
        createdWhileClosing.current = question.createdMeanwhile;
        setPendingClose(instance);
      } else {
        setClosing(null);
        closeNow(nowKey);
      }
    },
    [activeSettle, closeNow],
  );

  const cancelClose = useCallback(() => {
    setPendingClose(null);
    setClosing(null);
  }, []);

  // "Discard": the disk keeps what it held before the question.
  const discardClose = useCallback(
    async (key: string) => {
      const created = createdWhileClosing.current;
      createdWhileClosing.current = null;
      setPendingClose(null);
      setClosing(null);
      closeNow(key);
      if (created === null) return;
      try {
        await deleteNote(created);
      } catch (error) {
        commandFailed(t("screen.textEditor.feedback.discardFailed"), error);
      }
      shell.onRefreshNotesSidebar();
    },
    [closeNow, commandFailed, shell, t],
  );

  const saveAndClose = useCallback(async () => {
    if (pendingClose === null) return;
    setCloseSaving(true);
    try {
      // A save the shown editor has running (or due) goes first, so the closing
      // save writes to the note it made rather than making a second one.
      if (keyOfInstance(getModel(), pendingClose) === getModel().active) await activeFlush.current?.();
      const key = keyOfInstance(getModel(), pendingClose);
      const state = key === undefined ? undefined : getModel().states[key];
      if (key === undefined || state === undefined) {
        setPendingClose(null);
        return;
      }
      const draft = state.draft;
      if (!isSchema(draft) && draft.sourceType !== "ImportedFile" && draft.sourceType !== "WebSnapshot" && !isSavable(draft)) {
        throw t("screen.textEditor.validation.emptyBody");
      }
      if ((draft.sourceType === "ImportedFile" || draft.sourceType === "WebSnapshot") && draft.sourceId === undefined) {
        throw t("screen.textEditor.error.invalidRequest");
      }
      if (!isInShell()) throw isSchema(draft) ? t("screen.textEditor.error.unsupportedWorkspaceSchema") : t("screen.textEditor.error.save");
      const route = saveRoute(draft, "explicit");
      await sendSave(route);
      setPendingClose(null);
      setClosing(null);
      closeNow(key);
      if (!isSchema(draft)) shell.onRefreshNotesSidebar();
      shell.onGitSyncAfterSave();
    } catch (error) {
      commandFailed(t("screen.textEditor.error.save"), routeError(error));
    } finally {
      setCloseSaving(false);
    }
  }, [activeFlush, closeNow, commandFailed, pendingClose, shell, t]);

  // Whether the tab instance holds its saves for the question.
  const holdsSaves = (instance: number) => closing === instance || pendingClose === instance;

  return { pendingClose, closeSaving, requestClose, cancelClose, discardClose, saveAndClose, holdsSaves };
}
