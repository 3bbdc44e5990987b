import { useRef } from "react";

export function Counter() {
  const renders = useRef(0);
  renders.current += 1;
  return <span>{renders.current}</span>;
}
