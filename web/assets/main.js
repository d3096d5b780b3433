// Stand-in front end: shows the installation paths, follows the daemon log and tells the back end that the page
// is ready, which shows the (initially hidden) window.
const ipc = window.__KESTRIN_IPC__;

function describeError(error) {
  return typeof error === "string" ? error : JSON.stringify(error);
}

async function showIntegrationPaths() {
  const paths = document.getElementById("paths");
  try {
    const value = await ipc.invoke("get_integration_paths");
    paths.textContent = JSON.stringify(value, null, 2);
  } catch (error) {
    paths.textContent = describeError(error);
  }
}

async function followDaemonLog() {
  const log = document.getElementById("log");
  await ipc.listen("daemon-log", ({ payload }) => {
    const item = document.createElement("li");
    item.textContent = typeof payload === "string" ? payload : JSON.stringify(payload);
    log.append(item);
  });
}

function wireWindowControls() {
  document.getElementById("minimize").addEventListener("click", () => ipc.invoke("plugin:window|minimize"));
  document.getElementById("close").addEventListener("click", () => ipc.invoke("plugin:window|close"));
  document.querySelector("[data-drag-region]").addEventListener("mousedown", (event) => {
    if (event.button === 0 && event.target.closest("button") === null) {
      ipc.invoke("plugin:window|start_dragging");
    }
  });
}

async function start() {
  if (!ipc) {
    document.getElementById("paths").textContent = "No back end: the page is not running inside kestrin-desktop.";
    return;
  }
  wireWindowControls();
  await followDaemonLog();
  // Ready as soon as the page can take events; the window stays hidden until then.
  await ipc.invoke("plugin:event|emit", { event: "kestrin-renderer-ready", payload: null });
  await showIntegrationPaths();
}

start().catch((error) => console.error("[stand-in page]", describeError(error)));
