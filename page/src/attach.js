// Files attached to the next message: dropped on the composer, pasted into it or picked with
// its button. Each one is uploaded at once, one after another (the server takes one upload
// per conversation at a time), with its progress; pictures show a small preview, and a
// refused upload shows the server's reason beside the file.
import { ApiError } from "./api.js";
import { h, replaceChildren } from "./dom.js";
import * as T from "./texts.js";

// Uploads one file as the request body, reporting progress as a fraction.
function upload(url, file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", url);
    xhr.withCredentials = true;
    xhr.upload.addEventListener("progress", (e) => e.lengthComputable && onProgress(e.loaded / e.total));
    xhr.addEventListener("load", () => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch {
        data = null;
      }
      if (xhr.status >= 200 && xhr.status < 300 && data && typeof data.id === "string") resolve(data);
      else reject(new ApiError(xhr.status, data && typeof data.error === "string" && data.error ? data.error : `${T.REQUEST_FAILED} (${xhr.status})`, data));
    });
    xhr.addEventListener("error", () => reject(new ApiError(0, T.OFFLINE)));
    xhr.send(file);
  });
}

export class AttachTray {
  constructor(url) {
    this.url = url; // the conversation's attachments address
    this.items = [];
    this.chain = Promise.resolve();
    this.picker = h("input", { type: "file", multiple: true, class: "attach-picker", tabindex: "-1", "aria-hidden": "true" });
    this.picker.addEventListener("change", () => {
      this.add([...this.picker.files]);
      this.picker.value = "";
    });
    this.button = h("button", { type: "button", class: "ghost attach-button" }, T.ATTACH);
    this.button.addEventListener("click", () => this.picker.click());
    this.list = h("ul", { class: "attach-list", "aria-label": T.ATTACHMENTS, hidden: true });
  }

  // Lets `zone` take dropped files and `input` pasted ones.
  watch(zone, input) {
    zone.addEventListener("dragover", (e) => {
      if (![...(e.dataTransfer?.types || [])].includes("Files")) return;
      e.preventDefault();
      zone.classList.add("dropping");
    });
    zone.addEventListener("dragleave", (e) => {
      if (!zone.contains(e.relatedTarget)) zone.classList.remove("dropping");
    });
    zone.addEventListener("drop", (e) => {
      zone.classList.remove("dropping");
      const files = [...(e.dataTransfer?.files || [])];
      if (!files.length) return;
      e.preventDefault();
      this.add(files);
    });
    input.addEventListener("paste", (e) => {
      const files = [...(e.clipboardData?.files || [])];
      if (!files.length) return;
      e.preventDefault();
      this.add(files);
    });
  }

  add(files) {
    for (const file of files) {
      const item = { file, record: null, error: "", progress: 0, preview: "" };
      if (file.type.startsWith("image/")) item.preview = URL.createObjectURL(file);
      this.items.push(item);
      this.chain = this.chain.then(() => this.send(item));
    }
    this.render();
  }

  async send(item) {
    if (!this.items.includes(item)) return;
    const name = item.file.name || "clipboard";
    try {
      item.record = await upload(`${this.url}?name=${encodeURIComponent(name)}`, item.file, (p) => {
        item.progress = p;
        const bar = item.el?.querySelector("progress");
        if (bar) bar.value = p;
      });
    } catch (e) {
      item.error = e.message;
    }
    this.render();
  }

  remove(item) {
    this.items = this.items.filter((i) => i !== item);
    if (item.preview) URL.revokeObjectURL(item.preview);
    this.render();
  }

  uploading() {
    return this.items.some((i) => !i.record && !i.error);
  }

  // The ids of the uploaded files, for the message.
  ids() {
    return this.items.filter((i) => i.record).map((i) => i.record.id);
  }

  clear() {
    for (const item of this.items) if (item.preview) URL.revokeObjectURL(item.preview);
    this.items = [];
    this.render();
  }

  render() {
    this.list.hidden = !this.items.length;
    replaceChildren(
      this.list,
      this.items.map((item) => {
        const name = item.file.name || "clipboard";
        const state = item.error ? "failed" : item.record ? "done" : "uploading";
        const remove = h("button", { type: "button", class: "ghost small", "aria-label": T.ATTACH_REMOVE(name) }, "✕");
        remove.addEventListener("click", () => this.remove(item));
        item.el = h(
          "li",
          { class: "attach-item", "data-state": state },
          item.preview ? h("img", { class: "attach-thumb", src: item.preview, alt: name }) : null,
          h("span", { class: "attach-name" }, name),
          state === "uploading" ? h("progress", { max: "1", value: String(item.progress), "aria-label": `${name} ${T.ATTACH_UPLOADING}` }) : null,
          item.error ? h("span", { class: "error-line attach-error", role: "alert" }, item.error) : null,
          remove,
        );
        return item.el;
      }),
    );
  }
}
