import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { I18nProvider, useI18n } from "./I18nProvider";

function Probe() {
  const { t, locale } = useI18n();
  return (
    <span>
      {locale}|{t("sidebar.tab.notes")}|{t("shell.leave.unsavedConfirm", { count: 3 })}
    </span>
  );
}

describe("I18nProvider", () => {
  it("gives every text of the current locale, placeholders filled", () => {
    const html = renderToString(
      <I18nProvider locale="es" onLocaleChange={() => {}}>
        <Probe />
      </I18nProvider>,
    );
    expect(html.replaceAll("<!-- -->", "")).toContain("es|Notas|No se pudieron guardar 3 documento(s)");
  });

  it("refuses a caller outside the provider", () => {
    expect(() => renderToString(<Probe />)).toThrow("useI18n must be used inside I18nProvider");
  });
});
