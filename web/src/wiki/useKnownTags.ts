import { useCallback, useEffect, useState } from "react";
import { mergeKnownTags, type ConceptSummary, type WikiIndexScope } from "./model";

// The tags the lists shown so far carry, offered as filters; a change of
// scope starts them afresh.
export function useKnownTags(scope: WikiIndexScope, locale: string) {
  const [knownTags, setKnownTags] = useState<string[]>([]);
  // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
  useEffect(() => setKnownTags([]), [scope]);
  const learnTags = useCallback((list: readonly ConceptSummary[]) => setKnownTags((known) => mergeKnownTags(known, list, locale)), [locale]);
  // Only the tags of this list: the ones seen before may belong to no concept any more.
  const relearnTags = useCallback((list: readonly ConceptSummary[]) => setKnownTags(mergeKnownTags([], list, locale)), [locale]);
  return { knownTags, learnTags, relearnTags };
}
