import { render } from "preact";

function App() {
  return <div class="app">Tunvexor</div>;
}

render(<App />, document.getElementById("root")!);
