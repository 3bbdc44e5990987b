import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { ShellServices } from "../shell/services";
import * as gateway from "./gateway";
import { toShellSession } from "./model";
import { StreamPreview, startTurn } from "./turn";

export interface TurnRequest {
  query: string;
  conceptIds: string[];
  sourceIds: string[];
  // The query left the composer (the session exists, the call goes out).
  onSent(): void;
  // The turn failed: the query goes back into the composer.
  restoreQuery(): void;
  // Reads the session's exchanges again, without a loading state.
  refresh(sessionId: string): Promise<void>;
}

export interface DialogueTurn {
  submitting: boolean;
  pendingQuery: string | null;
  preview: string;
  // The session the screen shows now; a late reply for another is dropped.
  shownSession: RefObject<string | null>;
  send(request: TurnRequest): Promise<void>;
}

// The turn in flight: the session created for it when none is selected, the
// streamed answer's preview, and its failure reported once.
export function useDialogueTurn(
  sessionId: string | null,
  shell: ShellServices,
  failureTitle: string,
  describeFailure: (message: string) => string = (message) => message,
): DialogueTurn {
  const [submitting, setSubmitting] = useState(false);
  const submittingRef = useRef(false);
  const [pendingQuery, setPendingQuery] = useState<string | null>(null);
  const [preview, setPreview] = useState("");
  const stream = useMemo(() => new StreamPreview(setPreview), []);
  const createdSession = useRef<string | null>(null);

  // Another session drops the turn shown for the old one, unless it is the
  // session this screen just created for the turn in flight.
  const shownSession = useRef(sessionId);
  useEffect(() => {
    shownSession.current = sessionId;
    if (sessionId !== null && sessionId === createdSession.current) return;
    stream.reset();
    setPreview("");
    setPendingQuery(null);
    createdSession.current = null;
  }, [sessionId, stream]);
  useEffect(() => () => stream.reset(), [stream]);

  const send = useCallback(
    async (request: TurnRequest) => {
      if (submittingRef.current) return;
      const raw = request.query;
      submittingRef.current = true;
      setSubmitting(true);
      stream.reset();
      setPreview("");
      const reportFailure = (message: string) => shell.onPushToast(failureTitle, describeFailure(message), "error");
      const turn = startTurn({ preview: stream, restoreQuery: request.restoreQuery, reportFailure });
      try {
        let target = sessionId;
        if (target === null) {
          const created = await gateway.createSession();
          createdSession.current = created.sessionId;
          target = created.sessionId;
          shownSession.current = target;
          shell.onDialogueSessionCreated(toShellSession(created));
        }
        request.onSent();
        setPendingQuery(raw);
        await gateway.submitQuery(
          { sessionId: target, query: raw, mentionedConceptIds: request.conceptIds, mentionedSourceIds: request.sourceIds },
          turn.onEvent,
        );
        // The exchanges read again; the stored one takes the pending one's place.
        if (shownSession.current === target) await request.refresh(target);
      } catch (error) {
        turn.onRejected(error, failureTitle);
      } finally {
        submittingRef.current = false;
        setSubmitting(false);
        setPendingQuery(null);
        createdSession.current = null;
      }
    },
    [sessionId, shell, failureTitle, describeFailure, stream],
  );

  return { submitting, pendingQuery, preview, shownSession, send };
}
