import { useEffect } from "react";
import { isInShell } from "../ipc/shell";
import { readStoredJson, writeStored } from "../ipc/storage";
import { claimRestore, finishRestore, loadTab, restoreFinished, setModel } from "./tabStore";
import * as tabs from "./tabs";

// Restores the tabs remembered for this data directory once set-up is done,
// and remembers them after every change once the restore is over.
export function useTabRestore(current: tabs.TabModel, setupCompleted: boolean, storageKey: string) {
  useEffect(() => {
    if (!setupCompleted || !claimRestore(storageKey)) return;
    const record = tabs.readStoredTabs(readStoredJson(storageKey));
    if (record === null || !isInShell() || record.tabs.length === 0) {
      finishRestore(storageKey);
      setModel((m) => ({ ...m }));
      return;
    }
    // The loads finish even when the screen goes away meanwhile: the tabs live in the store.
    void Promise.allSettled(record.tabs.map(loadTab)).then((results) => {
      const loaded = results.flatMap((result) => (result.status === "fulfilled" ? [result.value] : []));
      finishRestore(storageKey);
      setModel((m) => ({ ...tabs.restoredModel(m, loaded, record.activeSessionKey) }), "restore");
    });
  }, [setupCompleted, storageKey]);

  useEffect(() => {
    if (!setupCompleted || !restoreFinished(storageKey)) return;
    writeStored(storageKey, JSON.stringify(tabs.storedTabs(current)));
  }, [current, setupCompleted, storageKey]);
}
