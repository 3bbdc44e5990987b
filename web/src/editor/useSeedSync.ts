import { useEffect, useRef, type RefObject } from "react";
import { fingerprint, type EditorDocument, type EffectivePolicy, type SessionSeed } from "./document";
import { initialSaved, type DocumentSaving } from "./useDocumentSaving";

// A new seed for the same tab: another document is taken whole; the same one
// takes the shell's fields and keeps its own text. `inherited` learns the
// folder's policy an "Inherit" note follows.
export function useSeedSync(seed: SessionSeed | null, saving: DocumentSaving, inherited: RefObject<EffectivePolicy>) {
  const { documentRef, replaceDocument, lastSaved, setStatus, statusFor, statusRef, bumpActivity } = saving;
  const seedRef = useRef(seed);
  // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
  useEffect(() => {
    if (seed === null || seed === seedRef.current) return;
    const before = seedRef.current;
    seedRef.current = seed;
    const current = documentRef.current;
    // The tab took the file's text from the disk: the document is the file's now.
    if (seed.revision !== before?.revision) {
      replaceDocument(seed.draft);
      // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
      lastSaved.current = seed.lastSavedFingerprint;
      setStatus(statusFor(seed.draft));
      return;
    }
    // "Keep my version": what the file holds is what a save now writes over.
    if (before?.outside !== undefined && seed.outside === undefined) {
      lastSaved.current = seed.lastSavedFingerprint;
      setStatus(statusFor(current));
      bumpActivity();
    }
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    if (seed.draft.pipelinePolicy === "Inherit") inherited.current = seed.draft.effectivePipelinePolicy;
    if (seed.draft.sourceId !== current.sourceId || seed.draft.sourceType !== current.sourceType) {
      if (seed.draft.sourceId !== undefined && current.sourceId === undefined && seed.draft.sourceType === current.sourceType) {
        // fall through: the shell confirms the id this screen got from its own save
      } else {
        replaceDocument(seed.draft);
        lastSaved.current = initialSaved(seed, seed.draft);
        setStatus(seed.saveStatus);
        return;
      }
    }
    const title = seed.draft.title.trim() !== "" ? seed.draft.title : current.title;
    const same =
      seed.draft.effectivePipelinePolicy === current.effectivePipelinePolicy &&
      seed.draft.folderPath === current.folderPath &&
      seed.draft.pipelinePolicy === current.pipelinePolicy &&
      seed.draft.sourceType === current.sourceType &&
      title === current.title;
    // The shell's echo of this screen's own report changes nothing.
    if (same && seed.draft.sourceId === current.sourceId) return;
    const next: EditorDocument = {
      ...current,
      effectivePipelinePolicy: seed.draft.effectivePipelinePolicy,
      folderPath: seed.draft.folderPath,
      pipelinePolicy: seed.draft.pipelinePolicy,
      sourceId: seed.draft.sourceId,
      sourceType: seed.draft.sourceType,
      title,
    };
    if (statusRef.current === "saved") lastSaved.current = fingerprint(next);
    replaceDocument(next);
  }, [bumpActivity, documentRef, inherited, lastSaved, replaceDocument, seed, setStatus, statusFor, statusRef]);
}
