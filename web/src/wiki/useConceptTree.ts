import { useEffect, useRef, useState } from "react";
import * as gateway from "./gateway";
import { failureOf, type ListState } from "./listState";
import type { ConceptSummary, WikiIndexScope } from "./model";

export type ChildState = ListState<ConceptSummary>;

// The concept tree's unfolded branches and their children, read when a
// branch unfolds; only the latest read of a branch is kept.
export function useConceptTree(scope: WikiIndexScope, learnTags: (list: readonly ConceptSummary[]) => void) {
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [children, setChildren] = useState<ReadonlyMap<string, ChildState>>(() => new Map());

  // A change of scope starts the tree afresh.
  const expansionTokens = useRef(new Map<string, number>());
  const nextToken = useRef(0);
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
    setExpanded(new Set());
    setChildren(new Map());
    expansionTokens.current.clear();
  }, [scope]);

  const loadChildren = (id: string) => {
    const token = ++nextToken.current;
    expansionTokens.current.set(id, token);
    gateway.listChildren(id).then(
      (list) => {
        if (expansionTokens.current.get(id) !== token) return;
        learnTags(list);
        setChildren((map) => new Map(map).set(id, list.length === 0 ? { phase: "empty" } : { phase: "success", items: list }));
      },
      (error: unknown) => {
        if (expansionTokens.current.get(id) !== token) return;
        setChildren((map) => new Map(map).set(id, { phase: "error", message: failureOf(error) }));
      },
    );
  };
  const expandedRef = useRef(expanded);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  expandedRef.current = expanded;
  // Branches that are folded are dropped (read again when unfolded); the
  // unfolded ones keep showing their items until the new ones arrive.
  const reloadUnfolded = () => {
    setChildren((map) => new Map([...map].filter(([id]) => expandedRef.current.has(id))));
    for (const id of expandedRef.current) loadChildren(id);
  };

  const toggleExpansion = (summaryItem: ConceptSummary) => {
    const id = summaryItem.conceptId;
    if (expanded.has(id)) {
      // Collapsing forgets a request still on its way.
      expansionTokens.current.delete(id);
      setExpanded((set) => {
        const next = new Set(set);
        next.delete(id);
        return next;
      });
      setChildren((map) => {
        const state = map.get(id);
        if (state?.phase !== "loading") return map;
        const next = new Map(map);
        next.delete(id);
        return next;
      });
      return;
    }
    setExpanded((set) => new Set(set).add(id));
    const known = children.get(id);
    if (known !== undefined && known.phase !== "error") return;
    setChildren((map) => new Map(map).set(id, { phase: "loading" }));
    loadChildren(id);
  };

  return { expanded, children, reloadUnfolded, toggleExpansion };
}
