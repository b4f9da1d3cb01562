// models.h -- the engine's two dispatch tables: family code -> the four
// mean-model functions, correlation code -> the working-correlation model.
#ifndef ORBEK_MODELS_H
#define ORBEK_MODELS_H

#include "correlation/partitioned.h"
#include "engine/engine.h"

struct family_fns {
    double (*h)(double);          // inverse link, mu = h(eta)
    double (*d)(double);          // dmu/deta as a function of eta
    double (*v)(double);          // variance function of mu
    double (*q)(double, double);  // quasi-likelihood q(y, mu)
    // Whether eta and mu = h(eta) of one observation lie in the region where
    // the family is defined.  nullptr: the link cannot leave it (codes 1-3:
    // identity with a constant variance, logit, log), and the scoring step
    // is never shortened.
    bool (*valid)(double eta, double mu);
    // dmu/deta as a function of mu = h(eta), where it gives exactly the bits
    // of d(eta) (as (1 - a) a from a = h(eta) for the logit, exp(eta) = mu
    // for the log), so that a pass that has mu saves evaluating the link
    // again; nullptr: d(eta) is used.
    double (*d_mu)(double mu) = nullptr;
    // A variance function and quasi-likelihood with a parameter of the fit
    // (the negative binomial's mu + mu^2 / theta), used instead of v and q
    // where set; `theta` is the fit's value, which the host sets on its copy
    // of the row (positive and finite).
    double (*v_theta)(double mu, double theta) = nullptr;
    double (*q_theta)(double y, double mu, double theta) = nullptr;
    double theta = 0.0;

    double variance(double mu) const { return v_theta ? v_theta(mu, theta) : v(mu); }
    double quasi(double y, double mu) const { return q_theta ? q_theta(y, mu, theta) : q(y, mu); }
    bool needs_theta() const { return v_theta != nullptr; }
};

// The structure of a model's inverse working correlation, for the products
// of the cluster pass (cluster_pass.h), which never form it: identity;
// a I + b 1 1' with exinv's a + b and b; tridiagonal, the inverse of
// fominv's a^|t_i - t_j| for times that increase within the cluster; dense
// (the unstructured model), always formed.
enum class inverse_form { dense, identity, exchangeable, markov };

// How one correlation code is fitted: exactly one of `closed_form` and
// `estimate` is set.
struct corr_model {
    closed_form_fn closed_form;  // closed-form estimator, called once per iteration
    estfun_fn estimate;          // estimating function solved by the root search
    invbuild_fn inverse;         // inverse working correlation of one cluster
    bool raw_residuals;          // give the correlation step y - mu, not Pearson
    bool unit_scale;             // the scale is fixed at 1 for the whole fit
    bool markov_transform;       // alpha = 2a / (a*a + 1) of the root a
    bool reports_aux;            // rows 1..3 of the root search -> ee_out_1..3
    bool whole_parameter;        // inverse builder and alpha_out get all of P
    // The fit's forms of the correlation step, on its partition (nullptr:
    // the fit calls closed_form or estimate itself).
    closed_form_part_fn closed_form_part;
    estfun_part_fn estimate_part;
    bool inverse_reads_times;    // the inverse builder reads the cluster's times
    // estimate_part's element 0 at several a in one pass over the data, as
    // canonical block sums (nullptr: one call of estimate_part per a).
    value_sums_fn value_sums = nullptr;
    // Screening values of estimate_part's element 0 with error bounds, for
    // the grid of the root search (nullptr: the grid evaluates every point).
    screen_part_fn screen_part = nullptr;
    inverse_form form = inverse_form::dense;
    // The closed-form estimator on the partition with the starting
    // parameters, which carry a setting of the model (the lag bound of the
    // M-dependent models); nullptr: closed_form_part or closed_form.
    closed_form_a0_part_fn closed_form_a0_part = nullptr;
    // A whole parameter that is a column (n_alpha x 1), not a square matrix.
    bool column_parameter = false;
    // The time column carries each row's nest (the inner cluster), not a
    // time: the inverse builder reads it, but the model reads no times.
    bool nests_in_times = false;
    // The closed-form estimator split into additive sums over clusters and a
    // finish (correlation/partitioned.h), which a fit over shards of the data
    // runs; the fit in memory calls the same sums and finish through its
    // closed-form step.  nullptr: no closed form of sums (a fit over shards
    // then needs estimate_sums).
    const moment_split* moments = nullptr;
    // A root-search model's estimating function split into additive sums
    // over clusters and a finish, for a fit over shards of the data:
    // estimate_width sums per block (estimate_sums) and the evaluation's
    // column from their folded total (estimate_finish(total, scale)), as
    // estimate_part computes it.  nullptr: the model does not search.
    estimate_sums_fn estimate_sums = nullptr;
    int estimate_width = 0;
    estimate_finish_fn estimate_finish = nullptr;
    // screen_part split into the statistics of a shard and the values from
    // the statistics of all shards (partitioned.h), for the root search of
    // a fit over shards.  nullptr: such a search has no screening values.
    screen_sums_fn screen_sums = nullptr;
    screen_finish_fn screen_finish = nullptr;
};

// Number of family codes (1 .. family_count()).
int family_count();
// nullptr for a family code outside 1 .. family_count().
const family_fns* family_for(int code);
// Number of correlation codes (1 .. corr_model_count()).
int corr_model_count();
// nullptr for a correlation code outside 1 .. corr_model_count().
const corr_model* corr_model_for(int code);

#endif  // ORBEK_MODELS_H
