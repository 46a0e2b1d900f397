import { render } from "preact";
import "./styles/fonts.css";
import "./styles/page.css";
import { createLivePage } from "./state/page";
import { App } from "./screens/App";

render(<App page={createLivePage()} />, document.getElementById("root")!);
