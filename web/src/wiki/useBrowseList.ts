import { useEffect, useRef, useState } from "react";
import * as gateway from "./gateway";
import { failureOf, type ListState } from "./listState";
import type { ConceptSummary, SortKey, WikiIndexScope } from "./model";

interface BrowseQuery {
  shown: boolean;
  search: string;
  tags: string[];
  sortKey: SortKey;
  scope: WikiIndexScope;
  refreshKey: number;
  reload: number;
  learnTags(list: readonly ConceptSummary[]): void;
  relearnTags(list: readonly ConceptSummary[]): void;
  reloadUnfolded(): void;
}

// The top-level concepts for the search, tags and sort asked for, the core
// ones only in the core scope; the latest query wins.
export function useBrowseList({ shown, search, tags, sortKey, scope, refreshKey, reload, learnTags, relearnTags, reloadUnfolded }: BrowseQuery) {
  const [browse, setBrowse] = useState<ListState<ConceptSummary>>({ phase: "loading" });

  // After the concepts changed (a tag edited on a page, an extraction), the
  // tags seen before may belong to no concept any more: the next lists are
  // learnt afresh, and the unfolded branches are read again with them.
  const seenRefreshKey = useRef(refreshKey);
  const tagsStale = useRef(false);
  // eslint-disable-next-line react-hooks/refs -- the render that sees a new refresh key marks the tags stale before the effects run
  if (seenRefreshKey.current !== refreshKey) {
    // eslint-disable-next-line react-hooks/refs -- the render that sees a new refresh key marks the tags stale before the effects run
    seenRefreshKey.current = refreshKey;
    // eslint-disable-next-line react-hooks/refs -- the render that sees a new refresh key marks the tags stale before the effects run
    tagsStale.current = true;
  }

  const latestBrowse = useRef(0);
  useEffect(() => {
    if (!shown) return;
    const request = ++latestBrowse.current;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- shows the loading state as soon as the input changes; the answer lands later
    setBrowse({ phase: "loading" });
    gateway.listTopLevelConcepts(search, tags, sortKey).then(
      (list) => {
        if (request !== latestBrowse.current) return;
        const scoped = scope === "core" ? list.filter((summary) => summary.isCore) : list;
        if (tagsStale.current) {
          tagsStale.current = false;
          relearnTags(scoped);
          reloadUnfolded();
        } else learnTags(scoped);
        setBrowse(scoped.length === 0 ? { phase: "empty" } : { phase: "success", items: scoped });
      },
      (error: unknown) => {
        if (request === latestBrowse.current) setBrowse({ phase: "error", message: failureOf(error) });
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- reloadUnfolded reads the latest state through refs
  }, [shown, search, tags, sortKey, scope, refreshKey, reload, learnTags, relearnTags]);

  return browse;
}
