import { useEffect, useState, type RefObject } from "react";
import { listen } from "../ipc";
import { readWhisperModelProgress, type WhisperModelProgress } from "../ipc/records";
import type { WhisperModelId } from "./whisperModels";

export const PROGRESS_EVENT = "local_whisper_model_download_progress";

// The download's progress: from the back end and the screen's own echoes.
export function useDownloadProgress(downloadingRef: RefObject<WhisperModelId | null>) {
  const [progress, setProgress] = useState<WhisperModelProgress | undefined>(undefined);
  // Progress from the back end and the screen's own echoes reach one listener;
  // only the model being downloaded counts.
  useEffect(() => {
    let unsubscribe: (() => void) | null = null;
    let active = true;
    void listen<unknown>(PROGRESS_EVENT, (event) => {
      const read = readWhisperModelProgress(event.payload);
      if (read === undefined || read.modelId !== downloadingRef.current) return;
      setProgress(read);
    }).then((stop) => {
      if (active) unsubscribe = stop;
      else stop();
    });
    return () => {
      active = false;
      unsubscribe?.();
    };
  }, [downloadingRef]);

  return [progress, setProgress] as const;
}
