// A page for the displays suite: one pairing picture alone, for the decoder.
import { qrSvg } from "../../src/display/qr";

export function mount(text: string): void {
  document.body.innerHTML = `<div id="qr" style="display:inline-block;line-height:0">${qrSvg(text, "Code to scan with the screen's camera")}</div>`;
}
