// The map's keys: "+"/"=" and "−"/"_" zoom by 1.6, the arrows move 80 px, "0" returns to the
// preset.
export type KeyAction = { zoom: number } | { pan: [number, number] } | { reset: true } | null;

const ZOOM = 1.6;
const PAN_PX = 80;

export function keyAction(key: string): KeyAction {
  switch (key) {
    case "+":
    case "=":
      return { zoom: 1 / ZOOM };
    case "-":
    case "−":
    case "_":
      return { zoom: ZOOM };
    case "ArrowLeft":
      return { pan: [-PAN_PX, 0] };
    case "ArrowRight":
      return { pan: [PAN_PX, 0] };
    case "ArrowUp":
      return { pan: [0, -PAN_PX] };
    case "ArrowDown":
      return { pan: [0, PAN_PX] };
    case "0":
      return { reset: true };
    default:
      return null;
  }
}
