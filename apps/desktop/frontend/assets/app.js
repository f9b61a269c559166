// The front end's shell: it boots, asks the back end what it needs through the bridge, and
// marks itself ready. Every text from the back end is escaped before it enters markup.
const bridge = window.__TIDEMARK__;

export const invoke = (command, args = {}) => bridge.invoke(command, args);
export const listen = (event, handler) => bridge.listen(event, handler);

export const escapeHtml = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

const app = document.getElementById("app");
let toastTimer = 0;

function showError(error) {
  const toast = document.getElementById("errorToast");
  if (!toast) return;
  const message = error && typeof error === "object" && "message" in error ? error.message : error;
  let text = String(message ?? "").replace(/\s+/g, " ").trim();
  if (text.length > 240) text = `${text.slice(0, 239)}…`;
  toast.textContent = `Something went wrong: ${text || "unknown error"}`;
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toast.hidden = true; }, 8000);
}
window.addEventListener("error", (event) => showError(event.error ?? event.message));
window.addEventListener("unhandledrejection", (event) => showError(event.reason));

function applyTheme() {
  const saved = localStorage.getItem("settings.appearance");
  const theme = saved === "light" || saved === "dark" ? saved : "system";
  if (theme === "system") delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
  localStorage.setItem("settings.appearance", theme);
  invoke("plugin:window|set_theme", { theme: theme === "system" ? null : theme }).catch(() => {});
}

function buildShell() {
  app.innerHTML = `
    <div class="shell booting">
      <aside class="sidebar"><strong>Tidemark</strong><div class="muted" id="appVersion"></div></aside>
      <main class="conversation">
        <h1 id="projectName">Tidemark</h1>
        <p class="muted" id="projectPath">Create a project to get started</p>
        <p class="muted" id="securityDetail"></p>
      </main>
    </div>
    <div class="error-toast" id="errorToast" role="alert" aria-live="assertive" hidden></div>`;
}

async function boot() {
  applyTheme();
  buildShell();
  try {
    const version = await invoke("plugin:app|version");
    document.getElementById("appVersion").textContent = `Version ${version}`;
    const security = await invoke("security_status");
    document.getElementById("securityDetail").innerHTML = escapeHtml(security.detail);
  } catch (error) {
    showError(error);
  }
  document.querySelector(".shell").classList.remove("booting");
}

export const ready = boot();
window.tidemarkReady = ready.then(() => true);
