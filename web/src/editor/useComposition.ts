import { useCallback, useRef, useState } from "react";
import type { EditorDocument } from "./document";

// Text typed through an input method waits until the composition ends, so
// no save and no change report sees half a character.
export function useComposition(documentRef: { current: EditorDocument }, changeDocument: (next: EditorDocument) => void) {
  const [composing, setComposing] = useState(false);
  const composingRef = useRef(false);
  const heldText = useRef<string | null>(null);

  const onText = useCallback(
    (text: string) => {
      if (composingRef.current) {
        heldText.current = text;
        return;
      }
      changeDocument({ ...documentRef.current, text });
    },
    [changeDocument, documentRef],
  );

  const onComposition = useCallback(
    (flag: boolean) => {
      composingRef.current = flag;
      setComposing(flag);
      if (!flag && heldText.current !== null) {
        const text = heldText.current;
        heldText.current = null;
        changeDocument({ ...documentRef.current, text });
      }
    },
    [changeDocument, documentRef],
  );

  return { composing, composingRef, onText, onComposition };
}
