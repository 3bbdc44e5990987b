import { useEffect, useRef, useState } from "react";
import * as gateway from "./gateway";
import type { SidebarCounts } from "./model";

// How many concepts and duplicate candidates there are, for the subtabs.
export function useIndexCounts(refreshKey: number, reload: number) {
  const [counts, setCounts] = useState<SidebarCounts | null>(null);
  const latestCounts = useRef(0);
  useEffect(() => {
    const request = ++latestCounts.current;
    gateway.listSidebarCounts().then(
      (next) => request === latestCounts.current && setCounts(next),
      () => {},
    );
  }, [refreshKey, reload]);

  return counts;
}
