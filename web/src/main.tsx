// The start page's entry: small on purpose. The styles are linked from the
// page's head, so its frame paints styled; the application follows in a chunk
// of its own once that paint is on screen.
import "./styles.css";
import "./controls.css";
import { afterFirstPaint } from "./firstPaint";

void afterFirstPaint()
  .then(() => import("./startApp"))
  .then(({ startApp }) => startApp());
