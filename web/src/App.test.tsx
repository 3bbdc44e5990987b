import { describe, expect, it } from "vitest";
import { renderToString } from "react-dom/server";
import { App, describeFailure } from "./App";

describe("App", () => {
  it("renders the empty frame and says when it runs outside the shell", () => {
    const html = renderToString(<App />);
    expect(html).toContain("quorvellin");
    expect(html).toContain("Running outside the window shell.");
  });

  it("shows a failure text as sent, else a message, else a fallback", () => {
    expect(describeFailure(" provider.unavailable ")).toBe("provider.unavailable");
    expect(describeFailure(new Error("Command x not found"))).toBe("Command x not found");
    expect(describeFailure(null)).toBe("the backend did not answer");
  });
});
