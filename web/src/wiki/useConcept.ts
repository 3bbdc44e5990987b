import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "../ipc/errors";
import type { ShellServices } from "../shell/services";
import * as gateway from "./gateway";
import { applyTagChange, type ConceptRecord, type SurpriseLevel } from "./model";

export type LoadState =
  | { phase: "empty" }
  | { phase: "loading"; id: string }
  | { phase: "success"; id: string; concept: ConceptRecord }
  | { phase: "error"; id: string; message: string | null };

function loadFailure(error: unknown): string | null {
  const detail = errorText(error, "");
  return detail === "" ? null : detail;
}

// Edits sent but not yet confirmed: a second read applies them again.
export interface PendingEdits {
  tags: RefObject<{ action: "add" | "remove"; tags: string[] } | null>;
  surprise: RefObject<SurpriseLevel | null>;
}

export interface ConceptPage {
  load: LoadState;
  // The concept on screen (its canonical id once read); replies for another are dropped.
  shown: RefObject<string>;
  pending: PendingEdits;
  startLoad(id: string): void;
  // Reads the shown concept again without a loading state.
  quietRefresh(): void;
  updateShown(id: string, change: (concept: ConceptRecord) => ConceptRecord): void;
}

// The concept asked for by the navigation: read once per id, redirected to
// its canonical id, read again quietly after an edit. `onNewConcept` runs
// whenever another concept starts loading, to clear what was shown for the
// old one.
export function useConcept(conceptId: string, sourceTab: "wiki" | "core", shell: ShellServices, onNewConcept: () => void): ConceptPage {
  const [load, setLoad] = useState<LoadState>({ phase: "empty" });
  const counters = useRef({ load: 0, quiet: 0 });
  const shown = useRef("");
  const lastInput = useRef<string | null>(null);
  const loadedCanonical = useRef("");
  const pendingTags = useRef<{ action: "add" | "remove"; tags: string[] } | null>(null);
  const pendingSurprise = useRef<SurpriseLevel | null>(null);

  const shellRef = useRef(shell);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  shellRef.current = shell;
  const sourceTabRef = useRef(sourceTab);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  sourceTabRef.current = sourceTab;
  const newConceptRef = useRef(onNewConcept);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  newConceptRef.current = onNewConcept;

  const startLoad = useCallback((id: string) => {
    newConceptRef.current();
    pendingTags.current = null;
    pendingSurprise.current = null;
    const request = ++counters.current.load;
    shown.current = id;
    loadedCanonical.current = "";
    if (id === "") {
      setLoad({ phase: "empty" });
      return;
    }
    setLoad({ phase: "loading", id });
    gateway.fetchConcept(id).then(
      (concept) => {
        if (request !== counters.current.load) return;
        const canonical = concept.canonicalId?.trim() || id;
        shown.current = canonical;
        loadedCanonical.current = canonical;
        if (canonical !== id) {
          shellRef.current.onOpenScreen({ screenId: "wikiPage", tabId: sourceTabRef.current, conceptId: canonical, replaceHistory: true });
        }
        setLoad({ phase: "success", id: canonical, concept });
        gateway.recordConceptView(canonical).catch(() => {});
      },
      (error: unknown) => {
        if (request === counters.current.load) setLoad({ phase: "error", id, message: loadFailure(error) });
      },
    );
  }, []);

  useEffect(() => {
    const id = conceptId.trim();
    const previous = lastInput.current;
    lastInput.current = id;
    // The shell echoing this screen's own redirect to the canonical concept.
    if (previous !== null && id !== previous && id !== "" && id === loadedCanonical.current) return;
    startLoad(id);
  }, [conceptId, startLoad]);

  // A second read of the shown concept after an edit; an edit still on its
  // way is applied again on top of what it reads.
  const quietRefresh = useCallback(() => {
    const id = shown.current;
    if (id === "") return;
    const request = ++counters.current.quiet;
    gateway.fetchConcept(id).then(
      (next) => {
        if (request !== counters.current.quiet || shown.current !== id) return;
        setLoad((previous) => {
          if (previous.phase !== "success" || previous.id !== id) return previous;
          let merged: ConceptRecord = { ...next, mergedFrom: next.mergedFrom.length === 0 ? previous.concept.mergedFrom : next.mergedFrom };
          const tags = pendingTags.current;
          if (tags !== null) merged = { ...merged, tags: applyTagChange(merged.tags, tags.action, tags.tags) };
          if (pendingSurprise.current !== null) merged = { ...merged, surprise: pendingSurprise.current };
          return { ...previous, concept: merged };
        });
      },
      () => {},
    );
  }, []);

  const updateShown = useCallback(
    (id: string, change: (concept: ConceptRecord) => ConceptRecord) =>
      setLoad((previous) => (previous.phase === "success" && previous.id === id ? { ...previous, concept: change(previous.concept) } : previous)),
    [],
  );

  return { load, shown, pending: { tags: pendingTags, surprise: pendingSurprise }, startLoad, quietRefresh, updateShown };
}
