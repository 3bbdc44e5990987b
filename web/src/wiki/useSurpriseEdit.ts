import { useRef, useState } from "react";
import type { Translate } from "../i18n/I18nProvider";
import type { ShellServices } from "../shell/services";
import { IDLE, type EditState } from "./editState";
import * as gateway from "./gateway";
import { nextSurprise, shownFailure, type ConceptRecord, type SurpriseLevel } from "./model";
import type { ConceptPage } from "./useConcept";

interface SurpriseOptions {
  page: ConceptPage;
  concept: ConceptRecord | null;
  canonicalId: string;
  shell: ShellServices;
  t: Translate;
  surpriseWord(level: string): string;
}

// The surprise badge: one change at a time, to the next level or to the
// level a retry asks for; the concept is read again once it is stored.
export function useSurpriseEdit({ page, concept, canonicalId, shell, t, surpriseWord }: SurpriseOptions) {
  const [surpriseEdit, setSurpriseEdit] = useState<EditState<SurpriseLevel>>(IDLE);
  const counter = useRef(0);

  const cycleSurprise = (level?: SurpriseLevel) => {
    if (surpriseEdit.phase === "pending" || concept === null) return;
    const target = level ?? nextSurprise(concept.surprise);
    const id = canonicalId;
    const request = ++counter.current;
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    page.pending.surprise.current = target;
    setSurpriseEdit({ phase: "pending", message: t("screen.wikiPage.surprise.saving"), retry: target });
    gateway.updateSurprise(id, target).then(
      () => {
        if (request !== counter.current || page.shown.current !== id) return;
        page.pending.surprise.current = null;
        page.updateShown(id, (current) => ({ ...current, surprise: target }));
        setSurpriseEdit({ phase: "success", message: t("screen.wikiPage.surprise.success", { level: surpriseWord(target) }), retry: target });
        page.quietRefresh();
        shell.onWikiConceptChanged();
      },
      (error: unknown) => {
        if (request !== counter.current || page.shown.current !== id) return;
        page.pending.surprise.current = null;
        setSurpriseEdit({ phase: "error", message: shownFailure(error, t("screen.wikiPage.surprise.error")), retry: target });
      },
    );
  };

  return { surpriseEdit, cycleSurprise, clear: () => setSurpriseEdit(IDLE) };
}
