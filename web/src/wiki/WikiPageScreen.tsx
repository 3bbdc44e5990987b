import { useMemo, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { isInShell } from "../ipc/shell";
import { openUrl } from "../ipc/shellOperations";
import type { ShellPanelProps } from "../shell/services";
import * as body from "./body";
import { ConceptBody, type RenderContext } from "./ConceptBody";
import { hasRelationships, surpriseKey } from "./model";
import { RevisionRequestsPanel } from "./RevisionRequestsPanel";
import { useBodyLinks } from "./useBodyLinks";
import { useConcept } from "./useConcept";
import { useRelationships } from "./useRelationships";
import { useSurpriseEdit } from "./useSurpriseEdit";
import { useTagEdit } from "./useTagEdit";
import { ConceptHero, ConceptTags, InfoTip, PageState, Relationships } from "./WikiPageParts";
import "./wiki.css";

// The concept page: header, badges, the body in sections with working links,
// the relationships, the user's tags and the revision requests at the end.
export default function WikiPageScreen({ shell, view }: ShellPanelProps) {
  const { t, locale } = useI18n();
  const surpriseWord = (level: string) => {
    const key = surpriseKey(level);
    return key === null ? level : t(key);
  };
  const conceptId = view.navigation.wikiConceptId ?? "";
  const sourceTab: "wiki" | "core" = view.navigation.wikiSourceTab === "core" ? "core" : "wiki";
  const [folds, setFolds] = useState<ReadonlyMap<string, boolean>>(() => new Map());

  // Another concept starts with nothing of the old one's edits, folds and links.
  const page = useConcept(conceptId, sourceTab, shell, forgetShownConcept);
  const concept = page.load.phase === "success" ? page.load.concept : null;
  const canonicalId = page.load.phase === "success" ? page.load.id : "";
  const conceptBody = concept?.body ?? "";
  const links = useBodyLinks(canonicalId, conceptBody, page.shown);
  const related = useRelationships(canonicalId, page.shown);
  const surprise = useSurpriseEdit({ page, concept, canonicalId, shell, t, surpriseWord });
  const tags = useTagEdit({ page, concept, canonicalId, shell, t });
  function forgetShownConcept() {
    tags.clear();
    surprise.clear();
    setFolds(new Map());
    links.clear();
    related.clear();
  }

  const sections = useMemo(() => body.splitSections(conceptBody, { locale }), [conceptBody, locale]);

  const context: RenderContext = {
    t,
    aliases: links.aliases,
    sources: links.sources,
    openConcept: (id) => shell.onOpenScreen({ screenId: "wikiPage", tabId: sourceTab, conceptId: id }),
    openSource: (summary) =>
      shell.onOpenDataSource({ sourceId: summary.sourceId, sourceType: summary.sourceType, filePath: summary.filePath, folderPath: summary.folderPath }),
    openLink: (href) => {
      if (!isInShell()) {
        window.open(href, "_blank", "noopener,noreferrer");
        return;
      }
      openUrl(href).catch((error: unknown) => shell.onPushToast(t("toast.commandError.title"), errorText(error, href), "error"));
    },
  };

  const load = page.load;
  if (load.phase !== "success") return <PageState load={load} sourceTab={sourceTab} onRetry={page.startLoad} />;

  return (
    <article className="wiki-page" aria-label={t("screen.wikiPage.workspace.label")} data-concept-id={load.id}>
      <header className="wiki-page__header">
        <span className="wiki-page__eyebrow">{t("screen.wikiPage.concept.label")}</span>
        <InfoTip label={t("screen.wikiPage.concept.infoLabel")} body={t("screen.wikiPage.concept.infoBody")} />
        <span className="wiki-pill">{t("screen.wikiPage.readOnly")}</span>
      </header>
      <ConceptHero concept={load.concept} surpriseWord={surpriseWord} surpriseEdit={surprise.surpriseEdit} onCycleSurprise={surprise.cycleSurprise} />
      <ConceptBody sections={sections} folds={folds} onToggle={(key) => setFolds((map) => new Map(map).set(key, !(map.get(key) ?? false)))} context={context} />
      {hasRelationships(related.relationships) && <Relationships relationships={related.relationships} openConcept={context.openConcept} />}
      <ConceptTags tags={load.concept.tags} edit={tags} />
      <RevisionRequestsPanel conceptId={load.id} onApplied={page.quietRefresh} />
    </article>
  );
}
