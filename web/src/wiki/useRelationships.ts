import { useEffect, useRef, useState, type RefObject } from "react";
import * as gateway from "./gateway";
import { emptyRelationships, type RelationshipGroups } from "./model";

// The shown concept's related concepts, grouped; none when they cannot be read.
export function useRelationships(canonicalId: string, shown: RefObject<string>) {
  const [relationships, setRelationships] = useState<RelationshipGroups>(emptyRelationships);
  const counter = useRef(0);
  useEffect(() => {
    if (canonicalId === "") return;
    const request = ++counter.current;
    gateway.fetchConceptRelationships(canonicalId).then(
      (groups) => {
        if (request === counter.current && shown.current === canonicalId) setRelationships(groups);
      },
      () => {
        if (request === counter.current) setRelationships(emptyRelationships());
      },
    );
  }, [canonicalId, shown]);
  const clear = () => setRelationships(emptyRelationships());
  return { relationships, clear };
}
