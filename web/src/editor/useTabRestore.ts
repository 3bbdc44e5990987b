import { useEffect, useRef } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { isInShell } from "../ipc/shell";
import { readStoredJson, writeStored } from "../ipc/storage";
import { frontmatterOpenFailure } from "../notes/frontmatterOpenFailure";
import { firstScreenPartShown } from "../shell/firstScreen";
import type { ShellServices } from "../shell/services";
import { claimRestore, finishRestore, loadTab, restoreFinished, setModel } from "./tabStore";
import * as tabs from "./tabs";

// Restores the tabs remembered for this data directory once set-up is done,
// and remembers them after every change once the restore is over. The unsaved
// text of the tabs is kept too, for this window's session only (a page whose
// process ended is loaded again in the same session; a quit asks first): the
// storage lives outside the page's process, so each keystroke written there
// outlives a page that ends before the autosave pause. A remembered note that
// no longer opens for its front matter says so; the others that fail (deleted
// meanwhile) are let go quietly as before.
export function useTabRestore(current: tabs.TabModel, setupCompleted: boolean, storageKey: string, shell: ShellServices) {
  const draftsKey = `${storageKey}.drafts`;
  const { t } = useI18n();
  const reported = useRef({ shell, t });
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  reported.current = { shell, t };
  useEffect(() => {
    if (!setupCompleted || !claimRestore(storageKey)) return;
    const record = tabs.readStoredTabs(readStoredJson(storageKey));
    const drafts = tabs.readStoredDrafts(readStoredJson(draftsKey, "session"));
    if (record === null || !isInShell() || record.tabs.length === 0) {
      finishRestore(storageKey);
      setModel((m) => (drafts.length === 0 ? { ...m } : tabs.withStoredDrafts(m, drafts)), drafts.length === 0 ? "user" : "restore");
      firstScreenPartShown("tabs");
      return;
    }
    // The loads finish even when the screen goes away meanwhile: the tabs live in the store.
    void Promise.allSettled(record.tabs.map(loadTab)).then((results) => {
      const loaded = results.flatMap((result) => (result.status === "fulfilled" ? [result.value] : []));
      finishRestore(storageKey);
      setModel((m) => ({ ...tabs.withStoredDrafts(tabs.restoredModel(m, loaded, record.activeSessionKey), drafts) }), "restore");
      firstScreenPartShown("tabs");
      results.forEach((result, index) => {
        const stored = record.tabs[index];
        if (result.status === "fulfilled" || stored?.kind !== "note") return;
        void frontmatterOpenFailure(stored.sourceId, result.reason, reported.current.t).then((unreadable) => {
          if (unreadable !== null) reported.current.shell.onPushToast(unreadable.title, unreadable.message, "error");
        });
      });
    });
  }, [setupCompleted, storageKey, draftsKey]);

  useEffect(() => {
    if (!setupCompleted || !restoreFinished(storageKey)) return;
    writeStored(storageKey, JSON.stringify(tabs.storedTabs(current)));
    writeStored(draftsKey, JSON.stringify(tabs.storedDrafts(current)), "session");
  }, [current, setupCompleted, storageKey, draftsKey]);
}
