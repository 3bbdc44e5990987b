import { Info, X } from "lucide-react";
import type { KeyboardEvent } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { EditState } from "./editState";
import { LevelBadge } from "./LevelBadge";
import { failureLine, nextSurprise, RELATIONSHIP_GROUPS, type ConceptRecord, type RelationshipGroups } from "./model";
import type { LoadState } from "./useConcept";
import type { useTagEdit } from "./useTagEdit";

export function InfoTip({ label, body: text }: { label: string; body: string }) {
  return (
    <span className="wiki-info" role="img" tabIndex={0} aria-label={`${label}: ${text}`} title={text}>
      <Info aria-hidden size={13} />
    </span>
  );
}

export function Feedback<R>({ edit, retryLabel, onRetry, kind }: { edit: EditState<R>; retryLabel: string; onRetry: (() => void) | null; kind: string }) {
  return (
    <div className="wiki-feedback" data-phase={edit.phase} data-feedback={kind} role={edit.phase === "error" ? "alert" : "status"}>
      <span>{edit.message}</span>
      {edit.phase === "error" && onRetry !== null && (
        <button type="button" className="button" onClick={onRetry}>
          {retryLabel}
        </button>
      )}
    </div>
  );
}

// The page while no concept is shown: nothing chosen, loading, or failed.
export function PageState({
  load,
  sourceTab,
  onRetry,
}: {
  load: Exclude<LoadState, { phase: "success" }>;
  sourceTab: "wiki" | "core";
  onRetry(id: string): void;
}) {
  const { t } = useI18n();
  const label = t("screen.wikiPage.workspace.label");
  if (load.phase === "empty") {
    return (
      <div className="wiki-page wiki-page--state" aria-label={label}>
        <div className="wiki-state">
          <h2 className="wiki-state__title">{t("screen.wikiPage.empty.title")}</h2>
          <p>{t(sourceTab === "core" ? "screen.wikiPage.empty.copy.core" : "screen.wikiPage.empty.copy.wiki")}</p>
        </div>
      </div>
    );
  }
  if (load.phase === "loading") {
    return (
      <div className="wiki-page wiki-page--state" aria-label={label} aria-busy="true">
        <div className="wiki-state">
          <h2 className="wiki-state__title">{t("screen.wikiPage.loading.title")}</h2>
          <p>
            {t("screen.wikiPage.loading.copy")} <code>{load.id}</code>
          </p>
        </div>
      </div>
    );
  }
  return (
    <div className="wiki-page wiki-page--state" aria-label={label}>
      <div className="wiki-state wiki-alert" role="alert">
        <h2 className="wiki-state__title">{t("screen.wikiPage.error.title")}</h2>
        <p>{failureLine(load.message, t("screen.wikiPage.error.fallback"))}</p>
        <button type="button" className="button" onClick={() => onRetry(load.id)}>
          {t("screen.wikiPage.error.retry")}
        </button>
      </div>
    </div>
  );
}

interface ConceptHeroProps {
  concept: ConceptRecord;
  surpriseWord(level: string): string;
  surpriseEdit: EditState<ConceptRecord["surprise"]>;
  onCycleSurprise(level?: ConceptRecord["surprise"]): void;
}

// The concept's name, merge notice, description and badges.
export function ConceptHero({ concept, surpriseWord, surpriseEdit, onCycleSurprise }: ConceptHeroProps) {
  const { t } = useI18n();
  const next = nextSurprise(concept.surprise);
  const firstMerge = concept.mergedFrom[0];
  const mergeTooltip = concept.mergedFrom
    .map((merge) =>
      t("screen.wikiPage.alias.noticeTooltip", {
        mergedAt: merge.mergedAt ?? t("screen.wikiPage.alias.noMergedAt"),
        rationale: merge.rationale ?? t("screen.wikiPage.alias.noRationale"),
      }),
    )
    .join("\n");
  return (
    <section className="wiki-panel wiki-hero">
      <h2 className="wiki-hero__name">{concept.name}</h2>
      {firstMerge !== undefined && (
        <p className="wiki-hero__merge">
          <span>{t("screen.wikiPage.alias.notice", { name: firstMerge.oldName })}</span>
          <InfoTip label={t("screen.wikiPage.alias.infoLabel")} body={mergeTooltip} />
        </p>
      )}
      <p className="wiki-hero__description">{concept.description.trim() !== "" ? concept.description : t("screen.wikiPage.description.empty")}</p>
      <div className="wiki-badges wiki-hero__badges">
        <LevelBadge level={concept.level} />
        <span className="wiki-badge" data-badge="importance">
          {t("screen.wikiPage.metadata.importance")} {concept.displayImportance.toFixed(2)}
          <InfoTip label={t("screen.wikiPage.importance.infoLabel")} body={t("screen.wikiPage.importance.infoBody")} />
        </span>
        <span className="wiki-badge wiki-badge--action">
          <button
            type="button"
            className="wiki-surprise"
            data-surprise={concept.surprise}
            aria-label={t("screen.wikiPage.surprise.action", { level: surpriseWord(next) })}
            title={t("screen.wikiPage.surprise.infoBody")}
            disabled={surpriseEdit.phase === "pending"}
            onClick={() => onCycleSurprise()}
          >
            {t("screen.wikiPage.metadata.surprise")} {surpriseWord(concept.surprise)}
          </button>
          <InfoTip label={t("screen.wikiPage.surprise.infoLabel")} body={t("screen.wikiPage.surprise.infoBody")} />
        </span>
        {concept.isCore && <span className="wiki-badge wiki-badge--core">{t("screen.wikiPage.metadata.core")}</span>}
      </div>
      {surpriseEdit.phase !== "idle" && (
        <Feedback
          edit={surpriseEdit}
          retryLabel={t("screen.wikiPage.error.retry")}
          onRetry={surpriseEdit.retry === null ? null : () => onCycleSurprise(surpriseEdit.retry!)}
          kind="surprise"
        />
      )}
    </section>
  );
}

// The related concepts, one list per kind of relation.
export function Relationships({ relationships, openConcept }: { relationships: RelationshipGroups; openConcept(id: string): void }) {
  const { t } = useI18n();
  return (
    <section className="wiki-panel wiki-relationships">
      <div className="wiki-panel__heading">
        <h3>{t("screen.wikiPage.relationships.title")}</h3>
      </div>
      {RELATIONSHIP_GROUPS.filter((group) => relationships[group].length > 0).map((group) => (
        <div key={group} className="wiki-relationships__group" data-group={group}>
          <h4>{t(`screen.wikiPage.relationships.group.${group}`)}</h4>
          <ul>
            {relationships[group].map((entry) => (
              <li key={entry.conceptId}>
                <button type="button" className="wiki-relationship" data-concept-id={entry.conceptId} onClick={() => openConcept(entry.conceptId)}>
                  <span className="wiki-relationship__name">{entry.name}</span>
                  {entry.description !== "" && <span className="wiki-relationship__description">{entry.description}</span>}
                  {group === "duplicateCandidate" && entry.confidence !== null && <span className="wiki-badge">{Math.round(entry.confidence * 100)}%</span>}
                  {group === "duplicateCandidate" && entry.evidence !== null && <span className="wiki-relationship__description">{entry.evidence}</span>}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </section>
  );
}

// The user's tags as chips and the field that adds more.
export function ConceptTags({ tags, edit }: { tags: string[]; edit: ReturnType<typeof useTagEdit> }) {
  const { t } = useI18n();
  const pending = edit.tagEdit.phase === "pending";
  return (
    <section className="wiki-panel wiki-tags">
      <div className="wiki-panel__heading">
        <h3>{t("screen.wikiPage.tags.title")}</h3>
        <span className="wiki-panel__note">{t("screen.wikiPage.tags.hint")}</span>
      </div>
      {tags.length === 0 ? (
        <p className="wiki-status">{t("screen.wikiPage.tags.empty")}</p>
      ) : (
        <ul className="wiki-tags__chips">
          {tags.map((tag) => (
            <li key={tag} className="wiki-chip" data-tag={tag}>
              <span>{tag}</span>
              <button
                type="button"
                className="wiki-chip__remove"
                aria-label={t("screen.wikiPage.tags.remove", { tag })}
                disabled={pending}
                onClick={() => edit.remove(tag)}
              >
                <X aria-hidden size={12} />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="wiki-tags__form">
        <label className="wiki-tags__label" htmlFor="wiki-tag-input">
          {t("screen.wikiPage.tags.inputLabel")}
        </label>
        <InfoTip label={t("screen.wikiPage.tags.infoLabel")} body={t("screen.wikiPage.tags.infoBody")} />
        <input
          id="wiki-tag-input"
          className="field wiki-tags__input"
          value={edit.tagDraft}
          placeholder={t("screen.wikiPage.tags.placeholder")}
          onChange={(event) => edit.editDraft(event.target.value)}
          onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
            if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
            event.preventDefault();
            edit.addDraft();
          }}
        />
        <button type="button" className="button button--primary wiki-tags__add" disabled={pending} onClick={edit.addDraft}>
          {t(pending ? "screen.wikiPage.tags.saving" : "screen.wikiPage.tags.add")}
        </button>
      </div>
      {edit.tagEdit.phase !== "idle" && (
        <Feedback edit={edit.tagEdit} retryLabel={t("screen.wikiPage.error.retry")} onRetry={edit.tagEdit.retry === null ? null : edit.retry} kind="tags" />
      )}
    </section>
  );
}
