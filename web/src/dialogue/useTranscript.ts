import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "../ipc/errors";
import * as gateway from "./gateway";
import type { ExchangeRecord } from "./model";

export type Transcript =
  { phase: "idle" } | { phase: "loading" } | { phase: "success"; exchanges: ExchangeRecord[] } | { phase: "error"; message: string | null };

// The selected session's exchanges. Only the latest read for the session on
// screen is shown; a retry reads them again.
export function useTranscript(sessionId: string | null, shownSession: RefObject<string | null>) {
  const [transcript, setTranscript] = useState<Transcript>({ phase: "idle" });
  const [reload, setReload] = useState(0);
  const loadRequest = useRef(0);

  const load = useCallback(
    async (id: string, quiet: boolean) => {
      const request = ++loadRequest.current;
      if (!quiet) setTranscript({ phase: "loading" });
      try {
        const exchanges = await gateway.listExchanges(id);
        if (request === loadRequest.current && shownSession.current === id) setTranscript({ phase: "success", exchanges });
      } catch (error) {
        if (request === loadRequest.current && shownSession.current === id) {
          const detail = errorText(error, "");
          setTranscript({ phase: "error", message: detail === "" ? null : detail });
        }
      }
    },
    [shownSession],
  );

  useEffect(() => {
    if (sessionId === null) {
      loadRequest.current += 1;
      // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
      setTranscript({ phase: "idle" });
      return;
    }
    void load(sessionId, false);
  }, [sessionId, reload, load]);

  const refresh = useCallback((id: string) => load(id, true), [load]);
  const retry = useCallback(() => setReload((n) => n + 1), []);
  return { transcript, refresh, retry };
}
