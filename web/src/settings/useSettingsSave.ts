import { useState } from "react";
import type { Translate } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import type { ShellServices } from "../shell/services";
import { saveSettings, triggerGitSyncAfterSave } from "./gateway";
import { buildPayload, recordAfterSave, type SettingsForm } from "./form";
import type { ModelOptions } from "./providerForm";
import type { SettingsRecord } from "./record";

export type Feedback = { message: string; tone: "success" | "error" } | null;

interface SaveOptions {
  ready: { stored: SettingsRecord; form: SettingsForm } | null;
  valid: boolean;
  options: ModelOptions | null;
  shell: ShellServices;
  t: Translate;
  // The record as stored after the save.
  onSaved(stored: SettingsRecord): void;
}

// "Save": the form checked, stored, handed to the shell, and the banner that says how it went.
export function useSettingsSave({ ready, valid, options, shell, t, onSaved }: SaveOptions) {
  const [saving, setSaving] = useState(false);
  const [feedback, setFeedback] = useState<Feedback>(null);

  const save = async () => {
    if (ready === null) return;
    const payload = buildPayload(ready.form, ready.stored, options);
    if (!valid || payload === null) {
      setFeedback({ message: t("screen.settings.feedback.validation"), tone: "error" });
      return;
    }
    setSaving(true);
    try {
      await saveSettings(payload);
      triggerGitSyncAfterSave();
      onSaved(recordAfterSave(payload, ready.stored));
      shell.onApplySettings({ dataDirectory: ready.stored.dataRoot, llmMode: payload.llmMode, locale: payload.locale });
      setFeedback({ message: t("screen.settings.feedback.saved"), tone: "success" });
    } catch (error) {
      setFeedback({ message: `${t("screen.settings.feedback.saveError")}\n\n${errorText(error, "")}`.trim(), tone: "error" });
    } finally {
      setSaving(false);
    }
  };

  return { saving, feedback, setFeedback, save };
}
