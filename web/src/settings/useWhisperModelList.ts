import { useEffect, useState } from "react";
import { errorText } from "../ipc/errors";
import { listWhisperModels } from "./gateway";
import type { WhisperModel } from "./whisperModels";

export type ListState = { kind: "idle" | "loading" | "ready" } | { kind: "error"; message: string };

// The speech models the local transcriber offers, read while it is the chosen one.
export function useWhisperModelList(local: boolean, reload: number) {
  const [list, setList] = useState<ListState>({ kind: "idle" });
  const [models, setModels] = useState<WhisperModel[]>([]);
  useEffect(() => {
    if (!local) {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
      setList((state) => (state.kind === "idle" ? state : { kind: "idle" }));
      return undefined;
    }
    let current = true;
    setList({ kind: "loading" });
    listWhisperModels().then(
      (entries) => {
        if (!current) return;
        setModels(entries);
        setList({ kind: "ready" });
      },
      (error: unknown) => current && setList({ kind: "error", message: errorText(error, "") }),
    );
    return () => {
      current = false;
    };
  }, [local, reload]);

  return { list, models, setModels };
}
