import { useEffect, useRef, useState } from "react";
import * as gateway from "./gateway";
import { failureOf, type ListState } from "./listState";
import type { DuplicateCandidate } from "./model";

// The duplicate candidates maintenance found, read while their view is shown.
export function useDuplicates(shown: boolean, refreshKey: number, reload: number) {
  const [duplicates, setDuplicates] = useState<ListState<DuplicateCandidate>>({ phase: "idle" });
  const latestDuplicates = useRef(0);
  useEffect(() => {
    if (!shown) return;
    const request = ++latestDuplicates.current;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- shows the loading state as soon as the input changes; the answer lands later
    setDuplicates({ phase: "loading" });
    gateway.listDuplicateCandidates().then(
      (list) => {
        if (request === latestDuplicates.current) setDuplicates(list.length === 0 ? { phase: "empty" } : { phase: "success", items: list });
      },
      (error: unknown) => {
        if (request === latestDuplicates.current) setDuplicates({ phase: "error", message: failureOf(error) });
      },
    );
  }, [shown, refreshKey, reload]);

  return duplicates;
}
