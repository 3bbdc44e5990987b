import { useI18n } from "../i18n/I18nProvider";
import type { MessageKey } from "../i18n/catalog";

const LEVEL_KEYS: Readonly<Record<string, MessageKey>> = {
  Theme: "concept.level.theme",
  Idea: "concept.level.idea",
  Example: "concept.level.example",
};

// A concept's level in the interface language; a level this build does not
// know shows as written.
export function LevelBadge({ level }: { level: string }) {
  const { t } = useI18n();
  const key = LEVEL_KEYS[level];
  return (
    <span className="wiki-badge wiki-badge--level" data-level={level}>
      {key === undefined ? level : t(key)}
    </span>
  );
}
