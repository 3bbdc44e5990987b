import { describe, expect, it } from "vitest";
import { renderToString } from "react-dom/server";
import { App } from "./App";

describe("App", () => {
  it("renders the shell frame outside the window shell with the four tabs and the footer", () => {
    const html = renderToString(<App />);
    expect(html).toContain('class="application-shell');
    expect(html).toContain('data-backend="outside-shell"');
    for (const label of ["Notes", "Wiki", "Core", "Dialogue", "Text editor", "Pipeline", "This screen is not available yet."]) {
      expect(html).toContain(label);
    }
  });
});
