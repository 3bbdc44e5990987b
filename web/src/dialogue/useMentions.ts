import { useEffect, useMemo, useRef, useState } from "react";
import * as gateway from "./gateway";
import { activeMention, pickSuggestions, wantsSuggestions, type Suggestion } from "./model";

// The "@" mention at the caret and its suggestions: only the latest lookup is
// shown; Escape dismisses the suggestions for that mention.
export function useMentions(composer: string, caret: number) {
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [activeIndex, setActiveIndex] = useState(0);
  const [loading, setLoading] = useState(false);
  const [suggestedFor, setSuggestedFor] = useState<string | null>(null);
  const [dismissedKey, setDismissedKey] = useState<string | null>(null);

  const mention = useMemo(() => activeMention(composer, caret), [composer, caret]);
  const wanted = wantsSuggestions(mention, dismissedKey);
  const query = wanted ? mention.query : null;
  const lookup = useRef(0);
  useEffect(() => {
    const request = ++lookup.current;
    if (query === null) {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
      setSuggestions([]);
      setLoading(false);
      return;
    }
    setLoading(true);
    gateway.mentionCandidates(query).then(({ concepts, notes }) => {
      if (request !== lookup.current) return;
      setSuggestions(pickSuggestions(query, concepts, notes));
      setSuggestedFor(query);
      setActiveIndex(0);
      setLoading(false);
    });
  }, [query]);

  const dismiss = () => {
    if (mention !== null) setDismissedKey(mention.key);
  };
  const move = (step: 1 | -1) => setActiveIndex((index) => (index + step + suggestions.length) % suggestions.length);
  const active = suggestions.length === 0 ? null : suggestions[Math.min(activeIndex, suggestions.length - 1)];

  return { mention, offered: wanted && (suggestions.length > 0 || loading), suggestions, activeIndex, active, suggestedFor, dismiss, move };
}
