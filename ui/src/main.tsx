import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { installBridge } from "./lib/native";
import "./index.css";

installBridge();

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
