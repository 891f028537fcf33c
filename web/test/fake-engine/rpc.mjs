// The engine's error codes as the front end tests them, and the error a family throws.
export const CODES = {
  NOT_JSON: -32700,
  NOT_REQUEST: -32600,
  NO_METHOD: -32601,
  BAD_PARAMS: -32602,
  INTERNAL: -32000,
  NOT_THERE: -32004,
  BUSY: -32009,
  PREPARING: -32010,
};

export class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// Parameters checked as the engine checks them: only known names, the required ones present.
export function params(p, allowed, required = []) {
  if (p === null || typeof p !== "object" || Array.isArray(p)) throw new RpcError(CODES.BAD_PARAMS, "params must be an object");
  for (const k of Object.keys(p))
    if (!allowed.includes(k)) throw new RpcError(CODES.BAD_PARAMS, `unknown parameter ${k}: expected ${allowed.join(", ") || "none"}`);
  for (const k of required) if (!(k in p)) throw new RpcError(CODES.BAD_PARAMS, `missing parameter ${k}`);
  return p;
}

export function sessionPath(p, key = "path") {
  const v = p[key];
  if (typeof v !== "string" || !/^\d{4}\/[^/]+\/[^/]+\/?$/.test(v)) throw new RpcError(CODES.BAD_PARAMS, `${key} must be a session path`);
  return v.endsWith("/") ? v.slice(0, -1) : v;
}
