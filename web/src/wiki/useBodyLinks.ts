import { useEffect, useRef, useState, type RefObject } from "react";
import * as body from "./body";
import * as gateway from "./gateway";
import type { AliasResolution, SourceSummary } from "./model";

// The sources and concept links the body names, resolved for its links; a
// reply for a concept no longer shown is dropped.
export function useBodyLinks(canonicalId: string, conceptBody: string, shown: RefObject<string>) {
  const [sources, setSources] = useState<ReadonlyMap<string, SourceSummary>>(() => new Map());
  const [aliases, setAliases] = useState<ReadonlyMap<string, AliasResolution>>(() => new Map());
  const counters = useRef({ sources: 0, aliases: 0 });

  useEffect(() => {
    if (canonicalId === "") return;
    const ids = body.sourceReferences(conceptBody);
    const request = ++counters.current.sources;
    if (ids.length === 0) {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
      setSources(new Map());
    } else {
      gateway.listDataSourceSummaries(ids).then(
        (list) => {
          if (request !== counters.current.sources || shown.current !== canonicalId) return;
          setSources(new Map(list.map((summary) => [summary.sourceId.toLowerCase(), summary])));
        },
        () => {},
      );
    }
    const names = body.conceptLinks(conceptBody);
    const aliasRequest = ++counters.current.aliases;
    if (names.length === 0) {
      setAliases(new Map());
      return;
    }
    gateway.resolveConceptAliases(names).then(
      (list) => {
        if (aliasRequest !== counters.current.aliases || shown.current !== canonicalId) return;
        setAliases(new Map(list.map((entry) => [entry.requestedId, entry])));
      },
      () => {
        if (aliasRequest === counters.current.aliases) setAliases(new Map());
      },
    );
  }, [canonicalId, conceptBody, shown]);

  const clear = () => {
    setSources(new Map());
    setAliases(new Map());
  };
  return { sources, aliases, clear };
}
