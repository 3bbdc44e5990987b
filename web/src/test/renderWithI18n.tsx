import { render, type RenderOptions } from "@testing-library/react";
import type { ReactElement, ReactNode } from "react";
import { I18nProvider } from "../i18n/I18nProvider";

// Renders `ui` inside the English catalog, as the shell does.
export function renderWithI18n(ui: ReactElement, options?: Omit<RenderOptions, "wrapper">) {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <I18nProvider locale="en" onLocaleChange={() => {}}>
      {children}
    </I18nProvider>
  );
  return render(ui, { wrapper, ...options });
}
