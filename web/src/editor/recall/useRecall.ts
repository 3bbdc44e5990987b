import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../ipc/errors";
import type { RecallContext } from "./passage";
import {
  INVALID_RECALL_PAYLOAD,
  MAX_SHOWN_CANDIDATES,
  readRecallResult,
  unavailableMessageKey,
  type RecallCandidate,
  type RecallTextKey,
  type RecallOperation,
} from "./gateway";

export type RecallPanelState =
  | { kind: "closed" }
  | { kind: "results"; candidates: RecallCandidate[] }
  | { kind: "message"; key: RecallTextKey | "screen.textEditor.recall.error.noSource" | "screen.textEditor.recall.error.noContext" }
  | { kind: "error"; text: string };

export interface RecallOptions {
  documentKey: string;
  readOnly: boolean;
  // The saved note's id at the time of asking, if it has one.
  sourceId: () => string | undefined;
  recall: RecallOperation;
  onRunningChange?: (running: boolean) => void;
}

// Recall for one editor screen: the deferred request, the latest-answer rule
// and the panel it fills.
export function useRecall(options: RecallOptions) {
  const [panel, setPanel] = useState<RecallPanelState>({ kind: "closed" });
  const optionsRef = useRef(options);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  optionsRef.current = options;
  // Bumped whenever another document is shown or the screen goes away: a
  // deferred request or an answer from before no longer counts.
  const epoch = useRef(0);
  const latest = useRef(0);
  const running = useRef(false);

  const setRunning = useCallback((next: boolean) => {
    if (running.current === next) return;
    running.current = next;
    optionsRef.current.onRunningChange?.(next);
  }, []);

  const drop = useCallback(() => {
    epoch.current++;
    setPanel({ kind: "closed" });
    setRunning(false);
  }, [setRunning]);

  const firstKey = useRef(options.documentKey);
  useEffect(() => {
    if (options.documentKey === firstKey.current) return;
    firstKey.current = options.documentKey;
    drop();
  }, [options.documentKey, drop]);

  useEffect(
    () => () => {
      epoch.current++;
      setRunning(false);
    },
    [setRunning],
  );

  const send = useCallback(
    (context: RecallContext) => {
      const sourceId = optionsRef.current.sourceId()?.trim() ?? "";
      if (sourceId === "") {
        setPanel({ kind: "message", key: "screen.textEditor.recall.error.noSource" });
        return;
      }
      const asked = ++latest.current;
      const askedEpoch = epoch.current;
      const counts = () => asked === latest.current && askedEpoch === epoch.current;
      setPanel({ kind: "closed" });
      setRunning(true);
      let answer: Promise<unknown>;
      try {
        answer = optionsRef.current.recall({ ...context, contextText: context.contextText.trim(), sourceId });
      } catch (error) {
        answer = Promise.reject(error);
      }
      answer
        .then(
          (reply) => {
            if (!counts()) return;
            let candidates: RecallCandidate[];
            let reason: string | null;
            try {
              const result = readRecallResult(reply);
              candidates = result.candidates;
              reason = result.metadata.unavailableReason;
            } catch {
              setPanel({ kind: "error", text: INVALID_RECALL_PAYLOAD });
              return;
            }
            setPanel(
              candidates.length > 0
                ? { kind: "results", candidates: candidates.slice(0, MAX_SHOWN_CANDIDATES) }
                : { kind: "message", key: unavailableMessageKey(reason) },
            );
          },
          (error: unknown) => {
            if (counts()) setPanel({ kind: "error", text: errorText(error, INVALID_RECALL_PAYLOAD) });
          },
        )
        .finally(() => {
          if (counts()) setRunning(false);
        });
    },
    [setRunning],
  );

  // A passage to ask about: sent after the next frame and a zero-delay timer,
  // unless another document is shown or the editor became read-only by then.
  const ask = useCallback(
    (context: RecallContext) => {
      if (optionsRef.current.readOnly) return;
      const askedEpoch = epoch.current;
      const askedKey = optionsRef.current.documentKey;
      const stillValid = () => askedEpoch === epoch.current && askedKey === optionsRef.current.documentKey && !optionsRef.current.readOnly;
      requestAnimationFrame(() => {
        setTimeout(() => {
          if (stillValid()) send(context);
        }, 0);
      });
    },
    [send],
  );

  const noContext = useCallback(() => {
    if (!optionsRef.current.readOnly) setPanel({ kind: "message", key: "screen.textEditor.recall.error.noContext" });
  }, []);

  const close = useCallback(() => setPanel({ kind: "closed" }), []);

  return { panel, ask, noContext, close };
}
