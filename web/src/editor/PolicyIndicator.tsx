import { Info } from "lucide-react";
import { useI18n } from "../i18n/I18nProvider";
import type { PolicyState } from "./document";

const POLICY_LABEL = {
  Inherit: "screen.textEditor.policy.option.inherit",
  Normal: "screen.textEditor.policy.option.normal",
  MemoOnly: "screen.textEditor.policy.option.memoOnly",
} as const;

// The note's pipeline policy in the toolbar: a press moves it to the next one.
export function PolicyIndicator({ policy, readOnly, onToggle }: { policy: PolicyState; readOnly: boolean; onToggle(): void }) {
  const { t } = useI18n();
  const policyOption = t(POLICY_LABEL[policy]);
  const policyText = `${t("screen.textEditor.policy.label")}: ${policyOption}`;
  const modifier = policy === "MemoOnly" ? "memo" : policy === "Normal" ? "normal" : "inherit";
  return (
    <span className="editor-policy">
      <button
        type="button"
        className={`editor-policy__pill editor-policy__pill--${modifier}`}
        aria-label={policyText}
        title={policyText}
        disabled={readOnly}
        onClick={onToggle}
      >
        {policyOption}
      </button>
      <button
        type="button"
        className="icon-button editor-policy__info"
        aria-label={t("screen.textEditor.policy.infoLabel")}
        title={t("screen.textEditor.policy.description")}
        disabled={readOnly}
      >
        <Info aria-hidden size={14} />
      </button>
    </span>
  );
}
