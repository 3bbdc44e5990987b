import { ListBox, ListBoxItem } from "react-aria-components";
import { useI18n } from "../i18n/I18nProvider";
import type { Suggestion } from "./model";

function suggestionKey(suggestion: Suggestion): string {
  return suggestion.kind === "concept" ? `concept:${suggestion.conceptId}` : `note:${suggestion.sourceId}`;
}

interface MentionMenuProps {
  suggestions: Suggestion[];
  activeIndex: number;
  suggestedFor: string | null;
  onPick(suggestion: Suggestion): void;
}

// The suggestions for the "@" mention at the caret; the composer keeps the
// focus (a press on the menu does not take it).
export function MentionMenu({ suggestions, activeIndex, suggestedFor, onPick }: MentionMenuProps) {
  const { t } = useI18n();
  return (
    <div className="dialogue-mention" data-suggested-for={suggestedFor ?? undefined} onMouseDown={(event) => event.preventDefault()}>
      {suggestions.length === 0 ? (
        <p className="dialogue-mention__loading">{t("screen.dialogue.composer.mention.loading")}</p>
      ) : (
        <ListBox
          className="dialogue-mention__list"
          aria-label={t("screen.dialogue.composer.mention.label")}
          selectionMode="none"
          onAction={(key) => {
            const chosen = suggestions.find((suggestion) => suggestionKey(suggestion) === key);
            if (chosen !== undefined) onPick(chosen);
          }}
        >
          {suggestions.map((suggestion, index) => (
            <ListBoxItem
              key={suggestionKey(suggestion)}
              id={suggestionKey(suggestion)}
              textValue={suggestion.kind === "concept" ? suggestion.name : suggestion.title}
              className={`dialogue-mention__item${index === activeIndex ? " dialogue-mention__item--active" : ""}`}
            >
              <span className="dialogue-mention__entry" data-kind={suggestion.kind} data-active={index === activeIndex}>
                <span className="dialogue-mention__name">{suggestion.kind === "concept" ? suggestion.name : suggestion.title}</span>
                <span className="dialogue-mention__kind">{suggestion.kind === "concept" ? "wiki/" : "notes/"}</span>
                <span className="dialogue-mention__id">{suggestion.kind === "concept" ? `@${suggestion.conceptId}` : suggestion.filePath}</span>
              </span>
            </ListBoxItem>
          ))}
        </ListBox>
      )}
    </div>
  );
}
