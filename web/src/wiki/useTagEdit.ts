import { useRef, useState } from "react";
import type { Translate } from "../i18n/I18nProvider";
import type { ShellServices } from "../shell/services";
import { IDLE, type EditState } from "./editState";
import * as gateway from "./gateway";
import { applyTagChange, draftTags, shownFailure, type ConceptRecord } from "./model";
import { runTagEdit as sendTagEdit } from "./refresh";
import type { ConceptPage } from "./useConcept";

export type TagRetry = { action: "add" | "remove"; draft: string; tags: string[] };

interface TagOptions {
  page: ConceptPage;
  concept: ConceptRecord | null;
  canonicalId: string;
  shell: ShellServices;
  t: Translate;
}

// The user's tags: the draft field, one add or remove at a time, and a retry
// of the last failed one.
export function useTagEdit({ page, concept, canonicalId, shell, t }: TagOptions) {
  const [tagDraft, setTagDraft] = useState("");
  const [tagEdit, setTagEdit] = useState<EditState<TagRetry>>(IDLE);
  const counter = useRef(0);

  const runTagEdit = async (action: "add" | "remove", draft: string, tags: string[]) => {
    if (tagEdit.phase === "pending" || concept === null) return;
    if (tags.length === 0) {
      setTagEdit({ phase: "error", message: t("screen.wikiPage.tags.validation"), retry: null });
      return;
    }
    const id = canonicalId;
    const request = ++counter.current;
    // eslint-disable-next-line react-hooks/immutability -- a ref the caller hands over, which the compiler cannot see is one
    page.pending.tags.current = { action, tags };
    setTagEdit({ phase: "pending", message: t("screen.wikiPage.tags.saving"), retry: { action, draft, tags } });
    await sendTagEdit({
      tags,
      send: (tag) => gateway.changeTag(action, id, tag),
      isCurrent: () => request === counter.current && page.shown.current === id,
      settle: (failure) => {
        page.pending.tags.current = null;
        if (failure !== null) {
          setTagEdit({ phase: "error", message: shownFailure(failure, t("screen.wikiPage.tags.error")), retry: { action, draft, tags } });
          return;
        }
        page.updateShown(id, (shownConcept) => ({ ...shownConcept, tags: applyTagChange(shownConcept.tags, action, tags) }));
        if (action === "add") setTagDraft("");
        const message =
          action === "remove"
            ? t("screen.wikiPage.tags.removed", { tag: tags[0] })
            : tags.length === 1
              ? t("screen.wikiPage.tags.added", { tag: tags[0] })
              : t("screen.wikiPage.tags.addedMultiple", { tags: tags.join(", ") });
        setTagEdit({ phase: "success", message, retry: null });
        shell.onWikiConceptChanged();
      },
      refresh: page.quietRefresh,
    });
  };

  const addDraft = () => void runTagEdit("add", tagDraft, draftTags(tagDraft));
  const remove = (tag: string) => void runTagEdit("remove", "", [tag.trim()]);
  const retry = () => {
    const last = tagEdit.retry;
    if (last === null) return;
    if (last.action === "add") {
      setTagDraft(last.draft);
      void runTagEdit("add", last.draft, draftTags(last.draft));
    } else void runTagEdit("remove", last.draft, last.tags);
  };
  const editDraft = (value: string) => {
    setTagDraft(value);
    if (tagEdit.phase !== "pending") setTagEdit(IDLE);
  };
  const clear = () => {
    setTagDraft("");
    setTagEdit(IDLE);
  };

  return { tagDraft, tagEdit, addDraft, remove, retry, editDraft, clear };
}
