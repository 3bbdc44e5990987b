import type { Translate } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { FRONTMATTER_UNSUPPORTED, type FrontmatterProblem, frontmatterProblemMessage } from "./frontmatterProblem";
import { describeNoteFrontmatter } from "./gateway";

// A failed open of a note whose front matter is the cause, from whichever
// place opened it (the sidebar, a link, a restored tab): the toast's title and
// text. Null for any other failure, which the caller reports as it does.
export async function frontmatterOpenFailure(
  sourceId: string,
  error: unknown,
  t: Translate,
): Promise<{ title: string; message: string; problem: FrontmatterProblem } | null> {
  if (errorText(error, "") !== FRONTMATTER_UNSUPPORTED) return null;
  const problem = await describeNoteFrontmatter(sourceId).catch(() => null);
  return problem === null ? null : { title: t("notes.frontmatter.title"), message: frontmatterProblemMessage(problem, t), problem };
}
