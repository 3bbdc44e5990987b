import { ArrowDownWideNarrow, ArrowUpNarrowWide, ChevronDown, ChevronLeft, ChevronRight } from "lucide-react";
import type { ReactNode } from "react";
import { useI18n, type Translate } from "../i18n/I18nProvider";
import { LevelBadge } from "./LevelBadge";
import type { ChildState } from "./useConceptTree";
import {
  canExpand,
  type ConceptSummary,
  type DuplicateCandidate,
  failureLine,
  MAX_INDENT_DEPTH,
  mediumDate,
  type pageSummary,
  relativeUpdated,
  type SortDirection,
  type SortKey,
  surpriseKey,
  surpriseMarkKey,
  toggleTag,
} from "./model";

interface IndexControlsProps {
  expanded: boolean;
  onToggle(): void;
  sortKey: SortKey;
  onSort(key: SortKey): void;
  search: string;
  onSearch(search: string): void;
  tags: string[];
  setTags(change: string[] | ((tags: string[]) => string[])): void;
  tagChoices: string[];
  filtered: boolean;
}

// The foldable controls: sort, search and the tag filters.
export function IndexControls({
  expanded: controlsExpanded,
  onToggle: toggleControls,
  sortKey,
  onSort: setSortKey,
  search,
  onSearch: setSearch,
  tags,
  setTags,
  tagChoices,
  filtered,
}: IndexControlsProps) {
  const { t } = useI18n();
  return (
    <div className="wiki-index__controls" data-expanded={controlsExpanded}>
      <button
        type="button"
        className="wiki-index__controls-toggle"
        aria-expanded={controlsExpanded}
        aria-label={t(controlsExpanded ? "sidebar.wikiIndex.controls.toggle.collapse" : "sidebar.wikiIndex.controls.toggle.expand")}
        onClick={toggleControls}
      >
        <span aria-hidden>{controlsExpanded ? "▾" : "▸"}</span>
        <span>{t("sidebar.wikiIndex.controls.title")}</span>
      </button>
      {controlsExpanded && (
        <div className="wiki-index__controls-body">
          <div className="wiki-index__field" role="group" aria-label={t("sidebar.wikiIndex.sort.label")}>
            <span className="wiki-index__field-label">{t("sidebar.wikiIndex.sort.label")}</span>
            <div className="wiki-segmented">
              {(
                [
                  ["importance", "sidebar.wikiIndex.sort.option.importance"],
                  ["surprise", "sidebar.wikiIndex.sort.option.surprise"],
                  ["updated_at", "sidebar.wikiIndex.sort.option.updated"],
                ] as const
              ).map(([key, label]) => (
                <button
                  key={key}
                  type="button"
                  className="wiki-segmented__button"
                  data-sort={key}
                  aria-pressed={sortKey === key}
                  onClick={() => setSortKey(key)}
                >
                  {t(label)}
                </button>
              ))}
            </div>
          </div>
          <label className="wiki-index__field">
            <span className="wiki-index__field-label">{t("sidebar.wikiIndex.search.label")}</span>
            <input
              type="search"
              className="field wiki-index__search"
              value={search}
              placeholder={t("sidebar.wikiIndex.search.placeholder")}
              onChange={(event) => setSearch(event.target.value)}
            />
          </label>
          <div className="wiki-index__field" role="group" aria-label={t("sidebar.wikiIndex.filter.label")}>
            <div className="wiki-index__field-row">
              <span className="wiki-index__field-label">{t("sidebar.wikiIndex.filter.label")}</span>
              {filtered && (
                <button
                  type="button"
                  className="link-button"
                  onClick={() => {
                    setTags([]);
                    setSearch("");
                  }}
                >
                  {t("sidebar.wikiIndex.filter.clear")}
                </button>
              )}
            </div>
            <span className="wiki-index__hint">{t("sidebar.wikiIndex.filter.hint")}</span>
            {tagChoices.length === 0 ? (
              <span className="wiki-index__hint">{t("sidebar.wikiIndex.filter.empty")}</span>
            ) : (
              <div className="wiki-index__tags">
                {tagChoices.map((tag) => (
                  <button
                    key={tag}
                    type="button"
                    className="wiki-chip wiki-chip--toggle"
                    data-tag={tag}
                    aria-pressed={tags.includes(tag)}
                    onClick={() => setTags((selected) => toggleTag(selected, tag))}
                  >
                    #{tag}
                  </button>
                ))}
              </div>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

interface BrowseToolbarProps {
  shownPage: number;
  lastPage: number;
  summary: ReturnType<typeof pageSummary>;
  setPage(page: number): void;
  direction: SortDirection;
  onFlipDirection(): void;
}

// The pager and the sort direction above the tree.
export function BrowseToolbar({ shownPage, lastPage, summary, setPage, direction, onFlipDirection }: BrowseToolbarProps) {
  const { t } = useI18n();
  return (
    <div className="wiki-index__toolbar">
      <div className="wiki-pager" role="group" aria-label={t("sidebar.wikiIndex.pagination.groupLabel")}>
        <button
          type="button"
          className="icon-button"
          aria-label={t("sidebar.wikiIndex.pagination.previous")}
          disabled={shownPage === 0}
          onClick={() => setPage(shownPage - 1)}
        >
          <ChevronLeft aria-hidden size={14} />
        </button>
        <span className="wiki-pager__summary" aria-label={t("sidebar.wikiIndex.pagination.a11ySummary", { ...summary })}>
          {t("sidebar.wikiIndex.pagination.summary", { ...summary })}
        </span>
        <button
          type="button"
          className="icon-button"
          aria-label={t("sidebar.wikiIndex.pagination.next")}
          disabled={shownPage >= lastPage}
          onClick={() => setPage(shownPage + 1)}
        >
          <ChevronRight aria-hidden size={14} />
        </button>
      </div>
      <button
        type="button"
        className="icon-button wiki-index__direction"
        aria-label={t(direction === "asc" ? "sidebar.wikiIndex.direction.asc" : "sidebar.wikiIndex.direction.desc")}
        title={t(direction === "asc" ? "sidebar.wikiIndex.direction.asc" : "sidebar.wikiIndex.direction.desc")}
        aria-pressed={direction === "asc"}
        onClick={onFlipDirection}
      >
        {direction === "asc" ? <ArrowUpNarrowWide aria-hidden size={14} /> : <ArrowDownWideNarrow aria-hidden size={14} />}
      </button>
    </div>
  );
}

// The duplicate candidates, each pair with its confidence and evidence.
export function DuplicateList({ items, select }: { items: DuplicateCandidate[]; select(conceptId: string): void }) {
  const { t, locale } = useI18n();
  return (
    <ul className="wiki-index__items" role="list">
      {items.map((pair) => (
        <li key={`${pair.conceptAId}|${pair.conceptBId}`} className="wiki-duplicate">
          <div className="wiki-duplicate__pair">
            <button type="button" className="link-button" onClick={() => select(pair.conceptAId)}>
              {pair.conceptAName}
            </button>
            <span aria-hidden>⇔</span>
            <button type="button" className="link-button" onClick={() => select(pair.conceptBId)}>
              {pair.conceptBName}
            </button>
          </div>
          <div className="wiki-badges">
            <span className="wiki-badge">
              {t("sidebar.wikiIndex.duplicates.confidence")} {Math.round(pair.confidence * 100)}%
            </span>
            {pair.lastSeenAt !== "" && (
              <span className="wiki-badge">
                {t("sidebar.wikiIndex.duplicates.lastSeen")} {mediumDate(pair.lastSeenAt, locale)}
              </span>
            )}
          </div>
          {pair.evidence !== "" && <p className="wiki-duplicate__evidence">{pair.evidence}</p>}
        </li>
      ))}
    </ul>
  );
}

export function ErrorBox({ t, message, onRetry }: { t: Translate; message: string | null; onRetry: () => void }) {
  return (
    <div className="wiki-alert" role="alert">
      <strong>{t("sidebar.wikiIndex.status.error.title")}</strong>
      <span>{failureLine(message, t("sidebar.wikiIndex.status.error.fallback"))}</span>
      <button type="button" className="button" onClick={onRetry}>
        {t("sidebar.wikiIndex.status.error.retry")}
      </button>
    </div>
  );
}

interface ConceptItemProps {
  item: ConceptSummary;
  depth: number;
  active: boolean;
  expanded: boolean;
  childState: ChildState | undefined;
  onToggle: () => void;
  onSelect: () => void;
  renderChildren: (list: readonly ConceptSummary[]) => ReactNode;
}

export function ConceptItem({ item, depth, active, expanded, childState, onToggle, onSelect, renderChildren }: ConceptItemProps) {
  const { t, locale } = useI18n();
  // Each level steps in once more, up to the deepest indented level.
  const childIndent = depth + 1 <= MAX_INDENT_DEPTH ? "calc(14px * var(--font-scale))" : "0px";
  const expandable = canExpand(item.level);
  return (
    <li className="wiki-item" data-concept-id={item.conceptId} data-depth={depth}>
      <div className="wiki-item__row">
        {expandable ? (
          <button
            type="button"
            className="icon-button wiki-item__toggle"
            aria-expanded={expanded}
            aria-label={t(expanded ? "sidebar.wikiIndex.tree.collapse" : "sidebar.wikiIndex.tree.expand", { name: item.name })}
            onClick={onToggle}
          >
            {expanded ? <ChevronDown aria-hidden size={14} /> : <ChevronRight aria-hidden size={14} />}
          </button>
        ) : (
          <span className="wiki-item__spacer" aria-hidden />
        )}
        <button type="button" className="wiki-item__button" aria-pressed={active} onClick={onSelect}>
          <span className="wiki-item__name">{item.name}</span>
          <span className="wiki-item__description">{item.description !== "" ? item.description : t("sidebar.wikiIndex.description.empty")}</span>
          <span className="wiki-badges">
            <LevelBadge level={item.level} />
            <span className="wiki-badge" aria-label={`${t("sidebar.wikiIndex.badge.importance")} ${item.displayImportance.toFixed(2)}`}>
              {item.displayImportance.toFixed(2)}
            </span>
            {item.surprise !== "" && (
              <span
                className="wiki-badge"
                aria-label={`${t("sidebar.wikiIndex.badge.surprise")} ${surpriseKey(item.surprise) === null ? item.surprise : t(surpriseKey(item.surprise)!)}`}
              >
                {surpriseMarkKey(item.surprise) === null ? item.surprise : t(surpriseMarkKey(item.surprise)!)}
              </span>
            )}
            {item.isCore && <span className="wiki-badge wiki-badge--core">{t("sidebar.wikiIndex.badge.core")}</span>}
            {item.updatedAt !== "" && (
              <span className="wiki-badge wiki-badge--quiet" title={`${t("sidebar.wikiIndex.badge.updated")} ${mediumDate(item.updatedAt, locale)}`}>
                {relativeUpdated(item.updatedAt, locale)}
              </span>
            )}
          </span>
        </button>
      </div>
      {expanded && childState !== undefined && (
        <div className="wiki-item__children" style={{ paddingInlineStart: childIndent }}>
          {childState.phase === "loading" && <p className="wiki-status">{t("sidebar.wikiIndex.status.loading")}</p>}
          {childState.phase === "empty" && <p className="wiki-status">{t("sidebar.wikiIndex.tree.emptyChildren")}</p>}
          {childState.phase === "error" && (
            <div className="wiki-alert" role="alert">
              <span>{failureLine(childState.message, t("sidebar.wikiIndex.status.error.fallback"))}</span>
            </div>
          )}
          {childState.phase === "success" && renderChildren(childState.items)}
        </div>
      )}
    </li>
  );
}
