// A test page with up to four video surfaces whose properties the test sets
// through `window.__lab`. Built only by the page tests.

import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import NativeVideoSurface from "../../src/components/player/NativeVideoSurface";
import { reportReady } from "../../src/lib/native";
import "../../src/index.css";

export interface Cell {
  slotId: string;
  visible: boolean;
  aboveParent?: boolean;
  width: number;
  height: number;
  hidden?: boolean; // the container gets display none
}

declare global {
  interface Window {
    __lab: { set: (cells: Cell[]) => void; patch: (index: number, change: Partial<Cell>) => void; cells: Cell[] };
  }
}

let update: (cells: Cell[]) => void = () => {};
window.__lab = {
  cells: [],
  set(cells) {
    window.__lab.cells = cells;
    update(cells);
  },
  patch(index, change) {
    const cells = window.__lab.cells.map((c, i) => (i === index ? { ...c, ...change } : c));
    window.__lab.set(cells);
  },
};

function Lab() {
  const [cells, setCells] = useState<Cell[]>([]);
  useEffect(() => {
    update = setCells;
  }, []);
  return (
    <main style={{ position: "relative", padding: 10, display: "flex", flexWrap: "wrap", gap: 10 }}>
      {cells.map((c) => (
        <div
          key={c.slotId}
          data-testid={`cell-${c.slotId}`}
          style={{ width: c.width, height: c.height, display: c.hidden ? "none" : "block" }}
        >
          <NativeVideoSurface slotId={c.slotId} visible={c.visible} aboveParent={c.aboveParent ?? false} />
        </div>
      ))}
    </main>
  );
}

// The surfaces subscribe as the test adds them, and the tests emit only after
// that: nothing is held for the lab.
reportReady();
createRoot(document.getElementById("root")!).render(<Lab />);
