import type { HTMLAttributes, ReactNode } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { MessageKey } from "../i18n/catalog";

// Small building blocks the settings cards share.

export type Tone = "muted" | "success" | "warning" | "error";

export function Badge({ tone, dot = false, children, ...rest }: { tone: Tone; dot?: boolean; children: ReactNode } & HTMLAttributes<HTMLSpanElement>) {
  return (
    <span className={`settings-badge settings-badge--${tone}`} data-tone={tone} {...rest}>
      {dot && <span className="settings-badge__dot" aria-hidden="true" />}
      {children}
    </span>
  );
}

export function Field({ label, htmlFor, children }: { label: string; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="settings-field">
      <label className="settings-field__label" htmlFor={htmlFor}>
        {label}
      </label>
      {children}
    </div>
  );
}

export function FieldError({ error }: { error?: MessageKey | null }) {
  const { t } = useI18n();
  if (error === undefined || error === null) return null;
  return (
    <p className="settings-field__error" role="alert" data-field-error={error}>
      {t(error)}
    </p>
  );
}
