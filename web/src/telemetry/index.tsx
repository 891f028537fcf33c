// The telemetry tab's comparison, mounted by the board screen with one line.
export { LapComparison, type LapComparisonProps } from "./LapComparison";
