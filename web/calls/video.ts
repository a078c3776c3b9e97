// The packed video frame the core streams to the page, its decoder, and
// the two renderers (graphics processor and processor) that draw it.

export type DecodedFrame = {
  width: number;
  height: number;
  sequence: number;
  capturedUs: number;
  rotation: number;
  mirrored: boolean;
  y: Uint8Array;
  u: Uint8Array;
  v: Uint8Array;
};

export const HEADER = 20;

// decodeFrame reads a frame without copying its planes; throws on a
// message too short for its header or its planes.
export function decodeFrame(bytes: Uint8Array): DecodedFrame {
  if (bytes.length < HEADER) throw new Error('video frame too short for its header');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint16(0, true);
  const height = view.getUint16(2, true);
  // A zero or odd side would leave the renderers an empty image or chroma
  // planes shorter than they read.
  if (width === 0 || height === 0 || width % 2 === 1 || height % 2 === 1) {
    throw new Error(`video frame of unusable size ${width}x${height}`);
  }
  const luma = width * height;
  const chroma = Math.floor(luma / 4);
  if (bytes.length < HEADER + luma + 2 * chroma) {
    throw new Error(`video frame too short for ${width}x${height}`);
  }
  return {
    width,
    height,
    sequence: view.getUint32(4, true),
    capturedUs: Number(view.getBigUint64(8, true)),
    rotation: view.getUint8(16) & 3,
    mirrored: view.getUint8(17) === 1,
    y: bytes.subarray(HEADER, HEADER + luma),
    u: bytes.subarray(HEADER + luma, HEADER + luma + chroma),
    v: bytes.subarray(HEADER + luma + chroma, HEADER + luma + 2 * chroma),
  };
}

export type Renderer = { kind: 'webgl2' | 'cpu'; draw(frame: DecodedFrame): void };

export function outputSize(frame: DecodedFrame): [number, number] {
  return frame.rotation % 2 === 1 ? [frame.height, frame.width] : [frame.width, frame.height];
}

// BT.601 limited range to RGB, clamped.
export function toRgb(y: number, u: number, v: number): [number, number, number] {
  const c = 1.164 * (y - 16);
  const d = u - 128;
  const e = v - 128;
  const clamp = (x: number) => Math.max(0, Math.min(255, Math.round(x)));
  return [clamp(c + 1.596 * e), clamp(c - 0.392 * d - 0.813 * e), clamp(c + 2.017 * d)];
}

const VERTEX = `#version 300 es
in vec2 corner;
uniform int turns;
uniform bool mirrored;
out vec2 at;
void main() {
  vec2 uv = vec2((corner.x + 1.0) / 2.0, (1.0 - corner.y) / 2.0);
  if (mirrored) uv.x = 1.0 - uv.x;
  if (turns == 1) uv = vec2(uv.y, 1.0 - uv.x);
  else if (turns == 2) uv = vec2(1.0 - uv.x, 1.0 - uv.y);
  else if (turns == 3) uv = vec2(1.0 - uv.y, uv.x);
  at = uv;
  gl_Position = vec4(corner, 0.0, 1.0);
}`;

const FRAGMENT = `#version 300 es
precision mediump float;
in vec2 at;
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
out vec4 colour;
void main() {
  float y = 1.164 * (texture(planeY, at).r - 16.0 / 255.0);
  float u = texture(planeU, at).r - 0.5;
  float v = texture(planeV, at).r - 0.5;
  colour = vec4(clamp(vec3(y + 1.596 * v, y - 0.392 * u - 0.813 * v, y + 2.017 * u), 0.0, 1.0), 1.0);
}`;

function shader(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader {
  const made = gl.createShader(type) as WebGLShader;
  gl.shaderSource(made, source);
  gl.compileShader(made);
  if (!gl.getShaderParameter(made, gl.COMPILE_STATUS)) {
    throw new Error('shader: ' + (gl.getShaderInfoLog(made) ?? ''));
  }
  return made;
}

function webglRenderer(canvas: HTMLCanvasElement, gl: WebGL2RenderingContext): Renderer {
  const program = gl.createProgram() as WebGLProgram;
  gl.attachShader(program, shader(gl, gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(program, shader(gl, gl.FRAGMENT_SHADER, FRAGMENT));
  gl.linkProgram(program);
  gl.useProgram(program);
  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const corner = gl.getAttribLocation(program, 'corner');
  gl.enableVertexAttribArray(corner);
  gl.vertexAttribPointer(corner, 2, gl.FLOAT, false, 0, 0);
  const textures = ['planeY', 'planeU', 'planeV'].map((name, unit) => {
    const texture = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) gl.texParameteri(gl.TEXTURE_2D, p, gl.LINEAR);
    for (const p of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T]) gl.texParameteri(gl.TEXTURE_2D, p, gl.CLAMP_TO_EDGE);
    gl.uniform1i(gl.getUniformLocation(program, name), unit);
    return texture;
  });
  const turns = gl.getUniformLocation(program, 'turns');
  const mirrored = gl.getUniformLocation(program, 'mirrored');
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  return {
    kind: 'webgl2',
    draw(frame) {
      const [w, h] = outputSize(frame);
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
        gl.viewport(0, 0, w, h);
      }
      const planes = [
        [frame.y, frame.width, frame.height],
        [frame.u, frame.width / 2, frame.height / 2],
        [frame.v, frame.width / 2, frame.height / 2],
      ] as const;
      planes.forEach(([data, pw, ph], unit) => {
        gl.activeTexture(gl.TEXTURE0 + unit);
        gl.bindTexture(gl.TEXTURE_2D, textures[unit]);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, pw, ph, 0, gl.RED, gl.UNSIGNED_BYTE, data);
      });
      gl.uniform1i(turns, frame.rotation);
      gl.uniform1i(mirrored, frame.mirrored ? 1 : 0);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    },
  };
}

function cpuRenderer(canvas: HTMLCanvasElement, context: CanvasRenderingContext2D): Renderer {
  let image: ImageData | null = null;
  let spare: HTMLCanvasElement | null = null;
  return {
    kind: 'cpu',
    draw(frame) {
      const { width: w, height: h } = frame;
      if (!image || image.width !== w || image.height !== h) image = new ImageData(w, h);
      const out = image.data;
      const half = w / 2;
      for (let r = 0; r < h; r++) {
        for (let c = 0; c < w; c++) {
          const ci = (r >> 1) * half + (c >> 1);
          const [R, G, B] = toRgb(frame.y[r * w + c], frame.u[ci], frame.v[ci]);
          const o = (r * w + c) * 4;
          out[o] = R;
          out[o + 1] = G;
          out[o + 2] = B;
          out[o + 3] = 255;
        }
      }
      const [ow, oh] = outputSize(frame);
      if (canvas.width !== ow || canvas.height !== oh) {
        canvas.width = ow;
        canvas.height = oh;
      }
      if (frame.rotation === 0 && !frame.mirrored) {
        context.putImageData(image, 0, 0);
        return;
      }
      spare ??= document.createElement('canvas');
      spare.width = w;
      spare.height = h;
      (spare.getContext('2d') as CanvasRenderingContext2D).putImageData(image, 0, 0);
      context.save();
      context.translate(ow / 2, oh / 2);
      if (frame.mirrored) context.scale(-1, 1);
      context.rotate((frame.rotation * Math.PI) / 2);
      context.drawImage(spare, -w / 2, -h / 2);
      context.restore();
    },
  };
}

declare global {
  interface Window {
    // Set by an automated test before the views appear, so that the
    // processor renderer is checked in the real view too.
    __ostrelidNoWebGL?: boolean;
  }
}

// makeRenderer picks WebGL 2, else 2D drawing, else none.
export function makeRenderer(canvas: HTMLCanvasElement): Renderer | null {
  const noWebGL = typeof window !== 'undefined' && window.__ostrelidNoWebGL === true;
  const gl = noWebGL ? null : canvas.getContext('webgl2');
  if (gl) return webglRenderer(canvas, gl);
  const context = canvas.getContext('2d');
  return context ? cpuRenderer(canvas, context) : null;
}

// One view's drawing: the latest decoded frame of its channel, drawn at
// most once, at the display's refresh.
export class FrameSlot {
  latest: DecodedFrame | null = null;
  private drawn: number | null = null;

  constructor(readonly renderer: Renderer | null) {}

  // take decodes a channel message; one that fails to decode is dropped.
  take(bytes: Uint8Array): void {
    try {
      this.latest = decodeFrame(bytes);
    } catch {
      // dropped
    }
  }

  // draw answers whether a frame was drawn; a draw that throws loses that
  // frame, not the loop.
  draw(): boolean {
    const frame = this.latest;
    if (!this.renderer || !frame || frame.sequence === this.drawn) return false;
    this.drawn = frame.sequence;
    try {
      this.renderer.draw(frame);
    } catch {
      return false;
    }
    return true;
  }
}

// drawLoop draws the slots on every display refresh until stopped.
export function drawLoop(
  slots: readonly FrameSlot[],
  schedule: (step: () => void) => unknown = (step) => requestAnimationFrame(step),
): () => void {
  let running = true;
  const step = () => {
    if (!running) return;
    for (const slot of slots) slot.draw();
    schedule(step);
  };
  schedule(step);
  return () => (running = false);
}
