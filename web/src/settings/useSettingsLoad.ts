import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../ipc/errors";
import type { ShellPreferences } from "../ipc/storage";
import { loadSecretStatus, loadSettingsFast } from "./gateway";
import { formFromRecord, type SettingsForm } from "./form";
import type { SettingsRecord } from "./record";

export type Load = { kind: "loading" } | { kind: "ready"; stored: SettingsRecord; form: SettingsForm } | { kind: "error"; message: string };

// The stored settings and the form edited from them. `onLoaded` runs after
// each fresh read, to clear what was said about the last one.
export function useSettingsLoad(preferences: Pick<ShellPreferences, "dataDirectory" | "llmMode" | "locale">, onLoaded: () => void) {
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [reload, setReload] = useState(0);
  // Counts the records put into the form, so the provider part starts over.
  const [revision, setRevision] = useState(0);
  const { dataDirectory, llmMode, locale } = preferences;
  const loadedRef = useRef(onLoaded);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  loadedRef.current = onLoaded;

  // The screen reloads when the shell's preferences change, unless they only
  // caught up with the record shown (the shell learning the data directory at
  // start): that would throw away the user's edits for nothing. A save and
  // "Reload screen" always load again.
  const shownRef = useRef<SettingsRecord | null>(null);
  const forceLoad = useRef(true);
  useEffect(() => {
    const shown = shownRef.current;
    if (!forceLoad.current && shown !== null && shown.dataRoot === dataDirectory && shown.llmMode === llmMode && shown.locale === locale) {
      return undefined;
    }
    forceLoad.current = false;
    let current = true;
    setLoad({ kind: "loading" });
    loadSettingsFast().then(
      (stored) => {
        if (!current) return;
        setLoad({ kind: "ready", stored, form: formFromRecord(stored) });
        setRevision((n) => n + 1);
        loadedRef.current();
        loadSecretStatus().then(
          (flags) => {
            if (!current) return;
            setLoad((state) => (state.kind === "ready" ? { kind: "ready", stored: { ...state.stored, ...flags }, form: state.form } : state));
          },
          () => undefined,
        );
      },
      (error: unknown) => current && setLoad({ kind: "error", message: errorText(error, "") }),
    );
    return () => {
      current = false;
    };
  }, [reload, dataDirectory, llmMode, locale]);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  shownRef.current = load.kind === "ready" ? load.stored : null;

  const patch = useCallback((changes: Partial<SettingsForm>) => {
    setLoad((state) => (state.kind === "ready" ? { ...state, form: { ...state.form, ...changes } } : state));
  }, []);
  // The record just saved becomes the one shown; the preferences it changes
  // read it again.
  const saved = useCallback((stored: SettingsRecord) => {
    forceLoad.current = true;
    setLoad({ kind: "ready", stored, form: formFromRecord(stored) });
    setRevision((n) => n + 1);
  }, []);
  const reloadNow = useCallback(() => {
    forceLoad.current = true;
    setReload((n) => n + 1);
  }, []);
  const onModelRecorded = useCallback((path: string) => {
    setLoad((state) =>
      state.kind === "ready"
        ? {
            kind: "ready",
            stored: { ...state.stored, localWhisperModelPath: path, transcriptionProvider: "local-whisper" },
            form: { ...state.form, localWhisperModelPath: path, transcriptionProvider: "local-whisper" },
          }
        : state,
    );
  }, []);

  return { load, setLoad, revision, patch, saved, reloadNow, onModelRecorded };
}
